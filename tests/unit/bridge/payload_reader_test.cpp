// The one-pass payload reader against the tree reader it stands in for: the same payloads, the
// same refusals, the same error texts; and formatting from either gives the same cache.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge/formatter.h"
#include "bridge/payload.h"

namespace lumivar::bridge {
namespace {

// Outcome of a read as text: the payload written back, or the error.
std::string outcome(const Result<Payload>& read) {
  if (!read) {
    // The prefix keeps a refusal from ever looking like written JSON, and the error text behind it
    // makes two refusals equal only when their wording matches too.
    return "error: " + read.error();
  }
  // Writing can fail as well. That gets its own prefix, so a payload that was read but cannot be
  // written is not mistaken for one that was refused.
  auto text = write_payload(*read);
  return text ? *text : "unwritable: " + text.error();
}

// The one-pass reader must take these.
const char* const kTaken[] = {
    R"({"action":"data","uuid":"DEV","time":1700000000000,"data":{"data_1":1.5,"data_2":"x"}})",
    R"({"data":{"b":1,"a":2,"c":null}})",
    R"({})",
    R"( { "uuid" : "D" , "data" : { } } )",
    R"({"action":null,"uuid":null,"time":null,"history":null,"timestamp":null,"data":{}})",
    R"({"history":true,"datetime":"2024-01-05 10:00:00","timestamp":-5,"type":"t","source":"s"})",
    R"({"data":{"data_1":-0,"data_2":-0.0,"data_3":1e-7,"data_4":18446744073709551616}})",
    R"({"data":{"data_1":true,"data_2":false,"data_\u00e9":"\u4e2d\ud83d\ude00","":"empty"}})",
    R"({"unknown":5,"other":"x","more":null,"flag":false,"uuid":"D"})",
    R"({"UUID":"X","Data":5,"uuid":"y"})",
    R"({"time":-9223372036854775808,"timestamp":9223372036854775807})",
    R"({"uuid":"a\"b","data":{"k\\":"v\n"}})",
    "{\"data\":{\"data_1\":\"\xC3\xA9\"}}",
};

// Either reader may take these or not; both must come to the same end.
const char* const kOthers[] = {
    // Refused: the tree reader words the error.
    R"({"data":{"a":1,"a":2}})",
    R"({"data":{"a\u0062":1,"ab":2}})",
    R"({"uuid":"x","uuid":"y"})",
    "{\"uuid\":\"\xff\"}",
    "\xEF\xBB\xBF{}",
    R"({"time":"1"})",
    R"({"time":1.5})",
    R"({"time":1.0})",
    R"({"timestamp":1e30})",
    R"({"time":9223372036854775808})",
    R"({"time":-9223372036854775809})",
    R"({"history":1})",
    R"({"uuid":5})",
    R"({"action":["data"]})",
    R"({"data":{"a":1})",
    R"({"data":{}} x)",
    R"({"data":{},})",
    R"({"data":{"a":1,}})",
    R"({"data":[1]})",
    R"({"data":null})",
    R"({"data":"x"})",
    R"({"data":12})",
    R"({"data":{"a":01}})",
    R"({"data":{"a":1e400}})",
    R"({"data":{"a":"\ud800"}})",
    R"({"data":{"a":tru}})",
    R"([1])",
    R"("x")",
    "",
    "{\"data\":{\"a\":\"x\ty\"}}",
    R"({"a":1 "b":2})",
    R"({"time":1,"data":{"a":[1,2]},"uuid":5})",
    // Taken by the tree reader only: nested values, which the one-pass reader leaves to it.
    R"({"data":{"data_3":[1,{"z":1,"a":true}]}})",
    R"({"unknown":{"ignored":1},"uuid":"D","data":{"data_1":1}})",
    R"({"extra":[],"data":{"data_1":1}})",
    R"({"data":{"a":1e-400}})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,)"
    R"("n":14,"o":15,"p":16,"q":17,"uuid":"D"})",
};

// Each row must be taken by the one-pass reader itself, with no falling back to the tree reader,
// and must then convert to the same payload. One reader and one view serve all rows, so something
// left over from an earlier row would show up here as well.
TEST(PayloadReaderTest, TakesWhatTheTreeReaderTakesWithTheSamePayload) {
  PayloadReader reader;
  PayloadView view;
  for (const char* text : kTaken) {
    ASSERT_TRUE(reader.read(text, view)) << text;
    const Result<Payload> tree = read_payload_tree(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error();
    // Compared twice on purpose. The written text gives a readable difference on failure, and the
    // direct comparison after it does not pass through the writer, which leaves out some empty
    // fields.
    EXPECT_EQ(outcome(to_payload(view)), outcome(tree)) << text;
    EXPECT_EQ(to_payload(view), *tree) << text;
  }
}

// The one-pass reader may refuse a row that the tree reader takes, such as one with nested values,
// but never the other way round. A row it takes must be valid for the tree reader and give the
// same payload.
TEST(PayloadReaderTest, EverythingElseComesOutAsFromTheTreeReader) {
  PayloadReader reader;
  PayloadView view;
  for (const char* text : kOthers) {
    const Result<Payload> tree = read_payload_tree(text);
    if (reader.read(text, view)) {
      ASSERT_TRUE(tree) << text << ": taken here, refused there: " << tree.error();
      EXPECT_EQ(outcome(to_payload(view)), outcome(tree)) << text;
    }
    // read_payload: the one-pass reader first, the tree reader for the rest.
    EXPECT_EQ(outcome(read_payload(text)), outcome(tree)) << text;
  }
  // The earlier test calls the reader directly. Here the same rows go through read_payload, to
  // show that the combined entry point does not change the result.
  for (const char* text : kTaken) {
    EXPECT_EQ(outcome(read_payload(text)), outcome(read_payload_tree(text))) << text;
  }
}

// Three reads share one reader and one view: a full message, a refused one, then a smaller one.
// After the last read only its own content may be visible, both in the view and in the reader's
// lookup by name.
TEST(PayloadReaderTest, ABufferReusedAcrossMessagesKeepsNothingOfTheLastOne) {
  PayloadReader reader;
  PayloadView view;
  ASSERT_TRUE(reader.read(R"({"uuid":"A","data":{"data_1":"\u0041","data_2":2}})", view));
  // find gives the position of a member within data, counted from 0, and -1 when the last message
  // had no such name.
  EXPECT_EQ(reader.find("data_2"), 1);
  // The repeated x is noticed only after its first value has been read, so this refusal comes part
  // of the way through a message. The next read has to start afresh all the same.
  ASSERT_FALSE(reader.read(R"({"data":{"x":1,"x":2}})", view));
  ASSERT_TRUE(reader.read(R"({"data":{"data_3":"\u0042"}})", view));
  // The first message set this to A and the third has no uuid, so an empty value shows that absent
  // fields are reset and not just left alone.
  EXPECT_EQ(view.Serial, "");
  ASSERT_EQ(view.Data.size(), 1U);
  EXPECT_EQ(view.Data[0].Value.text, "B");
  EXPECT_EQ(reader.find("data_2"), -1);
  EXPECT_EQ(reader.find("data_3"), 0);
}

// Builds one rule. The defaults let a row of the table name only what its kind uses: decimals for
// number, value pairs for enum.
library::DataRule rule(std::string key, std::string kind, std::int64_t decimal = 0,
                       std::vector<library::Value> values = {}) {
  library::DataRule r;
  r.Key = std::move(key);
  r.Rule = std::move(kind);
  r.Decimal = decimal;
  r.Values = std::move(values);
  return r;
}

// The same message formatted from the one-pass reader and from the tree reader (the second
// copy carries an array member first, which the one-pass reader leaves to the tree reader).
TEST(PayloadReaderTest, FormattingFromEitherReaderFillsTheCacheAlike) {
  // Two rows depend on more than their own line. data_1 has a number rule and later an enum rule
  // that turns 3.14 into pi, and pi is what must remain at the end. data_10002_01 has no rule of
  // its own and is formatted by the one for data_10002. The enum key 1e+06 is there because that
  // is the text form of the number 1000000.
  auto rules =
      std::make_shared<const std::vector<library::DataRule>>(std::vector<library::DataRule>{
          rule("data_1", "number", 2),
          rule("data_2", "number", 0),
          rule("data_3", "number", 1),
          rule("data_4", "number", 3),
          rule("data_5", "enum", 0,
               {{"0", "Off"}, {"1", "On"}, {"true", "Yes"}, {"1e+06", "Mega"}}),
          rule("data_6", "boo"),
          rule("data_7", "boo"),
          rule("data_8", "boo"),
          rule("data_9", ""),
          rule("data_10", "number", 200),
          rule("data_11", "number", -3),
          rule("data_10001", "number", 1),
          rule("data_10002", "enum", 0, {{"2", "Two"}}),
          rule("data_10001_02", "boo"),
          rule("data_12", "number"),
          rule("data_13", "number"),
          rule("data_14", "other"),
          rule("data_15", "number", 2),
          rule("data_1", "enum", 0, {{"3.14", "pi"}}),
          rule("data_16", "number", 1),
          rule("data_17", "number", 1),
          rule("data_missing", "number", 1),
      });
  // The first two messages go to the same device, so the second one meets values cached by the
  // first. Members found only in the first, such as data_15 to data_17, must still be there
  // afterwards. The third message is for another device and must leave DEV unchanged.
  const std::vector<std::string> messages = {
      R"({"uuid":"DEV","data":{"data_1":3.14159,"data_2":2.5,"data_3":7,"data_4":"2024-01-05",)"
      R"("data_5":1,"data_6":"TRUE","data_7":0.9,"data_8":"1.5","data_9":1e-7,"data_10":0.1,)"
      R"("data_11":2.5,"data_10001":1.25,"data_10001_01":3,"data_10001_02":1,"data_10001_32":"x",)"
      R"("data_10001_33":4,"data_10002":null,"data_10002_01":2,"data_12":"1.2.3","data_13":"1-2",)"
      R"("data_14":true,"data_15":"abc","data_16":-0,"data_17":-0.0,"temp":5}})",
      R"({"uuid":"DEV","data":{"data_1":"3.14","data_5":1000000,"data_6":null,"data_9":"\u00e9",)"
      R"("data_10001":"7","data_10001_01":null,"data_10001_02":"t","data_10002":2,)"
      R"("data_10002_01":2,"data_2":123456789012345678901234567890,"data_4":"-5","data_12":1e21}})",
      R"({"uuid":"OTHER","data":{"data_1":1}})",
  };
  DataCacheRegistry one_pass_cache;
  DataCacheRegistry tree_cache;
  MessageQueue queue{kDeviceQueueCapacity};
  // Ignores the device it is asked about and returns the same shared rules each time, so a
  // difference between the two caches cannot come from the rules.
  const auto source = [rules](std::string_view) -> Result<library::SharedDataRules> {
    return rules;
  };
  // Each path has its own cache, since the caches are what is compared. The rule source and the
  // queue are shared.
  const ReaderDeps one_pass{one_pass_cache, source, queue};
  const ReaderDeps tree{tree_cache, source, queue};
  MessageProcessor one_pass_processor;
  MessageProcessor tree_processor;
  for (const std::string& message : messages) {
    std::string as_tree = message;
    // Position 1 is just after the opening brace, so {"uuid" becomes {"extra":[],"uuid". The
    // trailing comma is valid only because every message has at least one member. The unknown
    // member adds nothing to the payload, but its array sends the message to the tree reader.
    as_tree.insert(1, R"("extra":[],)");
    ASSERT_TRUE(one_pass_processor.process(message, "b:1", one_pass));
    ASSERT_TRUE(tree_processor.process(as_tree, "b:1", tree));
    for (const char* id : {"DEV", "OTHER"}) {
      auto a = one_pass_cache.Get("b:1", id);
      auto b = tree_cache.Get("b:1", id);
      // Checked after each message and for both devices, so a difference is caught at the message
      // that caused it. OTHER is not in either cache until the third message, and that absence has
      // to match as well.
      ASSERT_EQ(a.has_value(), b.has_value()) << message;
      if (a) {
        // Comparing the text of the whole object also compares the order of the members, not just
        // their values.
        EXPECT_EQ(json::to_text(OrderedObject(*a)).value(),
                  json::to_text(OrderedObject(*b)).value())
            << message;
      }
    }
  }
  // Spot checks that the table reaches the paths it means to.
  const auto members = one_pass_cache.Get("b:1", "DEV");
  // Without this stop, a missing entry would be dereferenced on the next line. The checks below
  // pin actual values, because the loop above would also pass if both paths were wrong in the same
  // way.
  ASSERT_TRUE(members);
  const OrderedObject cached(*members);
  EXPECT_EQ(*cached.Find("data_1"), "pi");
  EXPECT_EQ(*cached.Find("data_5"), "Mega");
  // The second message sends null for data_6, and the boo rule turns that into empty text,
  // replacing what TRUE gave in the first message.
  EXPECT_EQ(*cached.Find("data_6"), "");
  EXPECT_EQ(*cached.Find("data_10001_02"), "1");
  // This is 2 looked up in the values of data_10002, which shows that a numbered name without its
  // own rule uses the rule of its base name.
  EXPECT_EQ(*cached.Find("data_10002_01"), "Two");
  EXPECT_EQ(*cached.Find("data_4"), "-5.000");
  // The text abc cannot be read as a number. The member is still cached, but as null, so Find
  // returns a value here and not nullptr.
  EXPECT_TRUE(cached.Find("data_15")->is_null());
  // The integer -0 loses its sign while -0.0 on the next line keeps it, so the two spellings of
  // zero must not be merged.
  EXPECT_EQ(*cached.Find("data_16"), "0.0");
  EXPECT_EQ(*cached.Find("data_17"), "-0.0");
  // Unlike data_10002_01, this name does not get the rule of its base name, although the first
  // message carries it with the value 4. Like temp, which has no rule at all, it is left out of
  // the cache.
  EXPECT_EQ(cached.Find("data_10001_33"), nullptr);
  EXPECT_EQ(cached.Find("temp"), nullptr);
}

// Numbers take short cuts on the one-pass path: digits read without from_chars, the JSON text
// taken as the text form when it already is one, and a "number" rule that does not read the
// text form again. Each must give what the long way gives.
TEST(PayloadReaderTest, NumberShortCutsGiveWhatTheLongWayGives) {
  // Fixed texts around the places where a short cut could go wrong: signed zeros, trailing zeros
  // as in 1.50, exponents in both cases, 15 digits against 16, and 9007199254740993, which is 2 to
  // the power 53 plus 1 and has no exact double.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.0",
                                    "1",
                                    "10",
                                    "100",
                                    "999999",
                                    "1000000",
                                    "123456",
                                    "123456.7",
                                    "0.1",
                                    "0.0001",
                                    "0.00001",
                                    "0.00012",
                                    "1.5",
                                    "1.50",
                                    "-2.5",
                                    "3.14159",
                                    "0.3",
                                    "1e5",
                                    "1E-7",
                                    "1.0e2",
                                    "2.5e6",
                                    "123456789012345",
                                    "1234567890123456",
                                    "0.123456789012345",
                                    "0.1234567890123456",
                                    "9007199254740993",
                                    "12345678901234567890",
                                    "4.35",
                                    "-0.05",
                                    "0.30000000000000004",
                                    "100000.5",
                                    "99999.99999",
                                    "0.000123456789012345"};
  // The seed is fixed and the standard defines this generator's sequence. Using the remainder
  // instead of a library distribution, whose results may differ between implementations, keeps the
  // texts the same everywhere.
  std::mt19937_64 random(42);
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    std::string text = (random() % 4 == 0) ? "-" : "";
    std::string mantissa;
    for (int d = 0; d < digits; ++d) {
      mantissa.push_back(static_cast<char>('0' + random() % 10));
    }
    // JSON allows no leading zeros, so 0042 becomes 42. For all zeros the search returns npos, and
    // the minimum then keeps the last digit: 000 becomes 0 and not an empty text.
    mantissa.erase(0, std::min(mantissa.find_first_not_of('0'), mantissa.size() - 1));
    // With 3 digits point runs from 0 to 4. 1 and 2 put the decimal point inside the digits, 0 and
    // 3 leave an integer, and 4 gives 0. followed by up to five zeros and the digits.
    const std::size_t point = random() % (mantissa.size() + 2);
    if (point > 0 && point < mantissa.size()) {
      mantissa.insert(point, ".");
    } else if (point == mantissa.size() + 1) {
      mantissa = "0." + std::string(random() % 6, '0') + mantissa;
    }
    text += mantissa;
    // About one text in eight gets an exponent, from -20 to 19.
    if (random() % 8 == 0) {
      text += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::string scratch;
    json::Scanner scanner(text, scratch);
    json::Scalar scalar;
    // at_end makes sure the scanner used the whole text. Without it a scan that stopped early, say
    // at the exponent, would only show up later as a wrong number.
    ASSERT_TRUE(scanner.scalar(scalar) && scanner.at_end()) << text;
    // The double: as from_chars reads it, but for the sign of an integer zero.
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    // -0.0 == 0 holds, so this branch also catches the negative zero read from the text -0 and
    // replaces it with a positive one. The text -0.0 is not integral and keeps its sign.
    if (scalar.integral && expected == 0) {
      expected = 0;
    }
    // Compares bits because == treats 0.0 and -0.0 as equal and would miss a wrong sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(scalar.number), std::bit_cast<std::uint64_t>(expected))
        << text;
    // short_way is only a view, so buffer and text must both outlive its last use in the loop
    // below.
    NumberText buffer;
    const std::string_view short_way = text_form(scalar, buffer);
    const std::string long_way = text_form(json::Value(scalar.number));
    ASSERT_EQ(short_way, long_way) << text;
    // Runs from no decimals up to 70, far more digits than a double can distinguish, so that long
    // outputs are compared as well.
    for (const int decimals : {0, 1, 2, 3, 5, 9, 14, 70}) {
      library::DataRule number;
      number.Key = "k";
      number.Rule = "number";
      number.Decimal = decimals;
      std::string known;
      std::string read_again;
      // The first call also passes the number already read, so the formatter need not read the
      // text again; the second has only the text. Both the returned result and the output must
      // agree.
      ASSERT_EQ(format_text(short_way, number, known, &scalar.number),
                format_text(long_way, number, read_again))
          << text;
      ASSERT_EQ(known, read_again) << text << " with " << decimals << " decimals";
      // The search starts at 1 to skip a leading sign, so -2.5 is still checked. A text form such
      // as 1e-07 has a minus further in and is left out here.
      if (long_way.find('-', 1) == std::string::npos) {
        // The number's own fixed notation (when no split of the text form comes first).
        std::array<char, 512> fixed{};
        // The buffer has ample room. The largest numbers generated stay below 10 to the power 36,
        // so with a sign, a point and 70 decimals the output needs at most 108 characters.
        const auto written = std::to_chars(fixed.data(), fixed.data() + fixed.size(), scalar.number,
                                           std::chars_format::fixed, decimals);
        ASSERT_EQ(known, std::string(fixed.data(), written.ptr))
            << text << " with " << decimals << " decimals";
      }
    }
  }
}

}  // namespace
}  // namespace lumivar::bridge
