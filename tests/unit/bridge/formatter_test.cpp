// Value formatting by data rules, message processing into the cache, and the reader task.
#include "bridge/formatter.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "support/log_capture.h"

namespace lumivar::bridge {
namespace {

using library::DataRule;
using namespace std::chrono_literals;

using test::LogCapture;

bool has(const LogCapture& log, const std::string& part) {
  return !log.lines_with(part).empty();
}

// The defaults suit rules that need neither decimals nor values: `rule("k", "boo")` has a decimal
// count of 0 and an empty value list.
DataRule rule(std::string key, std::string kind, std::int64_t decimal = 0,
              std::vector<library::Value> values = {}) {
  DataRule r;
  r.Key = std::move(key);
  r.Rule = std::move(kind);
  r.Decimal = decimal;
  r.Values = std::move(values);
  return r;
}

// The table pins both edges of fixed notation: 0.0001 and 999999 stay fixed, while 0.00001 and 1e6
// switch to an exponent. Exponents carry a sign and at least two digits, and negative zero keeps
// its sign.
TEST(TextFormTest, NumbersUseShortestDigitsAndExponentOutsideTheMiddleRange) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {5, "5"},
      {12.5, "12.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e6, "1e+06"},
      {2.5e6, "2.5e+06"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {-3.25, "-3.25"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {100, "100"},
      {0.000123, "0.000123"},
      {1.0 / 3, "0.3333333333333333"},
      {-1234567, "-1.234567e+06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(json::Value(c.number)), c.text) << c.number;
  }
  EXPECT_EQ(text_form(json::Value(7)), "7");  // integers held as such format alike
  EXPECT_EQ(text_form(json::Value("a b")), "a b");
  EXPECT_EQ(text_form(json::Value(true)), "true");
  EXPECT_EQ(text_form(json::Value(false)), "false");
  EXPECT_EQ(text_form(json::Value::parse(R"([1,{"a":"<"}])")), R"([1,{"a":"\u003c"}])");
}

TEST(GetParsedValueTest, FormatsByRule) {
  // Key "1" is listed twice on purpose: expecting "On" and not "Again" shows that the first match
  // wins. The keys are strings, so the number 1.0 can match only through its text form "1".
  const std::vector<library::Value> on_off{{"0", "Off"}, {"1", "On"}, {"1", "Again"}};
  // 0.5 with n decimals: "0.5" and n - 1 zeros.
  const auto half = [](std::size_t decimals) { return "0.5" + std::string(decimals - 1, '0'); };
  // An expected nullopt means the value could not be parsed, which differs from an empty text.
  // Numbers under a "number" rule go through their text form first, so the splitting rules for
  // strings reach them too: 0.00001 becomes "1e-05", which has two dash parts. In the "boo" rows
  // 1.5 still counts as 1, while 0.9 and 2.0 do not.
  const struct {
    json::Value value;
    DataRule rule;
    std::optional<std::string> expected;
  } cases[] = {
      // enum: first matching value, else the text form
      {1.0, rule("k", "enum", 0, on_off), "On"},
      {5.0, rule("k", "enum", 0, on_off), "5"},
      {"0", rule("k", "enum", 0, on_off), "Off"},
      {1.0, rule("k", "Enum", 0, on_off), "1"},  // rule names compare exactly
      // number: fixed point, round half to even on exact binary halves
      {3.14159, rule("k", "number", 2), "3.14"},
      {2.5, rule("k", "number", 0), "2"},
      {3.5, rule("k", "number", 0), "4"},
      {0.125, rule("k", "number", 2), "0.12"},
      {0.375, rule("k", "number", 2), "0.38"},
      {7.0, rule("k", "number", 1), "7.0"},
      {-0.001, rule("k", "number", 2), "-0.00"},
      {"12.345", rule("k", "number", 1), "12.3"},
      {"1.2.3", rule("k", "number", 2), "1.20"},       // only the first two dot parts
      {"2024-01-05", rule("k", "number", 0), "2024"},  // three dash parts: the first
      {"-5", rule("k", "number", 1), "-5.0"},
      {"+5", rule("k", "number", 0), "5"},
      {"1e3", rule("k", "number", 0), "1000"},
      {0.00001, rule("k", "number", 5), "0.00001"},  // "1e-05": the dash split keeps it whole
      {"1e-400", rule("k", "number", 1), "0.0"},     // underflows to zero
      {3.14159, rule("k", "number", -1), "3"},       // a negative count means no decimals
      {0.5, rule("k", "number", 1099), half(1099)},
      {0.5, rule("k", "number", 1100), half(1100)},
      {0.5, rule("k", "number", 1101), half(1100)},  // more than 1100 decimals: 1100
      {0.5, rule("k", "number", std::numeric_limits<std::int64_t>::max()), half(1100)},
      {true, rule("k", "number", 0), std::nullopt},
      {"abc", rule("k", "number", 0), std::nullopt},
      {"12-3", rule("k", "number", 0), std::nullopt},  // two dash parts: parsed whole, fails
      {"1e400", rule("k", "number", 0), std::nullopt},
      {"inf", rule("k", "number", 0), std::nullopt},
      {"nan", rule("k", "number", 0), std::nullopt},
      {"", rule("k", "number", 0), std::nullopt},
      {" 1", rule("k", "number", 0), std::nullopt},
      {"0x10", rule("k", "number", 0), std::nullopt},
      // boo
      {true, rule("k", "boo"), "1"},
      {false, rule("k", "boo"), "0"},
      {"TRUE", rule("k", "boo"), "1"},
      {"T", rule("k", "boo"), "1"},
      {1.0, rule("k", "boo"), "1"},
      {1.5, rule("k", "boo"), "1"},
      {0.9, rule("k", "boo"), "0"},
      {2.0, rule("k", "boo"), "0"},
      {"yes", rule("k", "boo"), "0"},
      // anything else passes the text form through
      {12.5, rule("k", ""), "12.5"},
      {12.5, rule("k", "bool"), "12.5"},
      {"x", rule("k", "text"), "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getParsedValue(c.value, c.rule), c.expected)
        << c.value.dump() << " by " << c.rule.Rule << " " << c.rule.Decimal;
  }
}

TEST(GetParsedValueTest, LogsParseProblems) {
  {
    // Each block has its own capture, so a line logged by one call cannot satisfy the check of the
    // other. The quotes around the value appear escaped because they sit inside the quoted msg
    // field.
    LogCapture log;
    EXPECT_FALSE(getParsedValue("abc", rule("data_7", "number")));
    EXPECT_TRUE(has(log, R"(msg="Error parsing number for field data_7: parsing \"abc\": )"
                         R"(invalid syntax")"))
        << log.text();
  }
  {
    LogCapture log;
    EXPECT_FALSE(getParsedValue("12-3", rule("k", "number")));
    EXPECT_TRUE(has(log, "level=warning msg=\"Splitted string has less than 2 parts: 12-3\""))
        << log.text();
  }
}

// The ranges are 10001 to 10100 and 11301 to 11400, both ends included. The refused numbers lie
// one step outside each end. The other refused keys vary the form: four digits, a leading zero, a
// capital, a plus sign, a sub-key suffix and an empty key.
TEST(IndexedKeyTest, CoversTheTwoRanges) {
  for (const char* key : {"data_10001", "data_10050", "data_10100", "data_11301", "data_11400"}) {
    EXPECT_TRUE(is_indexed_key(key)) << key;
  }
  for (const char* key : {"data_10000", "data_10101", "data_11300", "data_11401", "data_1001",
                          "data_010001", "Data_10001", "data_+1001", "data_10001_01", ""}) {
    EXPECT_FALSE(is_indexed_key(key)) << key;
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  // The rule list is shared and const, and the lambda holds its own pointer to it, so it outlives
  // this call. The device id is ignored: each device gets the same rules. The cache and queue are
  // the fixture's own, which is how cached() and the queue checks see what was processed.
  ReaderDeps deps(std::vector<DataRule> rules) {
    auto shared = std::make_shared<const std::vector<DataRule>>(std::move(rules));
    return ReaderDeps{
        cache_, [shared](std::string_view) -> Result<library::SharedDataRules> { return shared; },
        from_device_};
  }
  std::string cached(const std::string& id = "DEV") {
    auto members = cache_.Get("broker:1883", id);
    if (!members) {
      return "<none>";
    }
    return json::to_text(OrderedObject(std::move(*members))).value();
  }

  DataCacheRegistry cache_;
  MessageQueue from_device_{kDeviceQueueCapacity};
};

TEST_F(ProcessTest, FormatsOnlyMembersNamedByRulesInRuleOrder) {
  // data_9 has a rule but no value in the message, so it leaves no member at all, unlike data_3,
  // whose null is present and gives an empty text.
  const auto d = deps({rule("data_2", "number", 2), rule("data_1", "enum", 0, {{"1", "On"}}),
                       rule("data_9", "boo"), rule("data_3", "")});
  process_message(R"({"uuid":"DEV","data":{"data_1":1,"data_2":3.14159,"data_4":5,"temp":1,)"
                  R"("data_3":null}})",
                  "broker:1883", d);
  // Sorted in the cache; data_3 (null) became the empty text; data_4 has no rule.
  EXPECT_EQ(cached(), R"({"data_1":"On","data_2":"3.14","data_3":""})");
}

// A reader keeps its device's rules between messages: it asks again when this program changes
// the library (the generation) and, for changes by other programs, at the latest after
// kRulesRecheck; failures are never kept.
TEST_F(ProcessTest, RulesAreKeptUntilTheLibraryChangesOrTheRecheckIsDue) {
  // Counts the calls of the rules callback, which is how the test tells kept rules from rules
  // asked for again.
  int asked = 0;
  std::uint64_t generation = 7;
  bool failing = false;
  // The callback captures this pointer by reference. Assigning a new list changes what the next
  // call hands out and leaves the list a processor may still hold untouched.
  auto rules = std::make_shared<const std::vector<DataRule>>(
      std::vector<DataRule>{rule("data_1", "number", 1)});
  // The lambdas refer to the locals above, so those must outlive `d`. Changing `rules`, `failing`
  // or `generation` later in the test takes effect without building new dependencies.
  const ReaderDeps d{
      .cache = cache_,
      .rules = [&](std::string_view) -> Result<library::SharedDataRules> {
        ++asked;
        if (failing) {
          return make_error("no view");
        }
        return rules;
      },
      .from_device = from_device_,
      .rules_generation = [&] { return generation; },
  };
  // The kept rules live in the processor, so one instance has to serve the whole test; a new one
  // would ask again at its first message.
  MessageProcessor processor;
  const std::string message = R"({"uuid":"DEV","data":{"data_1":2}})";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(processor.process(message, "broker:1883", d));
  }
  EXPECT_LT(asked, 10);  // once, unless the machine stalls the loop past the recheck
  EXPECT_EQ(cached(), R"({"data_1":"2.0"})");

  // A change of this program: the very next message has the new rules.
  rules = std::make_shared<const std::vector<DataRule>>(
      std::vector<DataRule>{rule("data_1", "number", 3)});
  // The new generation is what makes the processor ask at once. Without this step it could go on
  // using the list with one decimal until the recheck, and the cache would still read "2.0".
  ++generation;
  ASSERT_TRUE(processor.process(message, "broker:1883", d));
  EXPECT_EQ(cached(), R"({"data_1":"2.000"})");

  // Another device: asked for its own.
  int before = asked;
  ASSERT_TRUE(processor.process(R"({"uuid":"OTHER","data":{"data_1":2}})", "broker:1883", d));
  EXPECT_EQ(asked, before + 1);

  // A change of another program shows only in what `rules` gives: seen once the recheck is due.
  ASSERT_TRUE(processor.process(message, "broker:1883", d));  // DEV's rules kept again
  // The generation stays the same here, which stands for a change the program did not make itself.
  // Only the elapsed time can bring the new rules in.
  rules = std::make_shared<const std::vector<DataRule>>(
      std::vector<DataRule>{rule("data_1", "number", 0)});
  std::this_thread::sleep_for(kRulesRecheck + 20ms);
  ASSERT_TRUE(processor.process(message, "broker:1883", d));
  EXPECT_EQ(cached(), R"({"data_1":"2"})");

  // Failures are asked again every time.
  failing = true;
  // Rules that were fetched successfully are still kept at this point. The wait lets them run out,
  // so that the next message really reaches the failing callback.
  std::this_thread::sleep_for(kRulesRecheck + 20ms);
  before = asked;
  ASSERT_TRUE(processor.process(message, "broker:1883", d));
  ASSERT_TRUE(processor.process(message, "broker:1883", d));
  // Two messages in quick succession cause two calls, so a failure starts no waiting period. Both
  // messages are still accepted by process().
  EXPECT_EQ(asked, before + 2);
}

// A value that comes again unchanged gives the text it gave before without the work; what a
// rule logs is logged for every message all the same, and a change is formatted anew.
TEST_F(ProcessTest, RepeatedValuesGiveTheSameTextsAndTheSameLogLines) {
  const auto d = deps({rule("data_1", "number", 1), rule("data_2", "number", 2),
                       rule("data_3", "enum", 0, {{"1", "On"}}), rule("data_4", "number"),
                       rule("data_5", "boo"), rule("data_6", "number", 1)});
  MessageProcessor processor;
  // Three of these values meet the dash split or fail to parse. "12-3" has two dash parts and
  // fails when parsed whole, "x" fails too, and 0.00001 has the text "1e-05", which parses whole
  // and rounds to "0.0" at one decimal. 2.25 is an exact binary half, so it rounds to the even
  // "2.2".
  const std::string first =
      R"({"uuid":"DEV","data":{"data_1":2.25,"data_2":"12-3","data_3":1,"data_4":"x",)"
      R"("data_5":true,"data_6":0.00001}})";
  // A fresh capture in each pass means the lines must be logged again every time; a line from the
  // first pass cannot satisfy the later checks.
  for (int i = 0; i < 3; ++i) {
    LogCapture log;
    ASSERT_TRUE(processor.process(first, "broker:1883", d));
    EXPECT_EQ(cached(), R"({"data_1":"2.2","data_2":null,"data_3":"On","data_4":null,)"
                        R"("data_5":"1","data_6":"0.0"})")
        << i;
    EXPECT_TRUE(has(log, "Splitted string has less than 2 parts: 12-3")) << i;
    EXPECT_TRUE(has(log, "Error parsing number for field data_4")) << i;
    // This warning does not mean the value was lost: the same value still yields "0.0" above.
    EXPECT_TRUE(has(log, "Splitted string has less than 2 parts: 1e-05")) << i;
  }
  // data_1 and data_3 change from number to string but keep their text, so their results stay the
  // same. data_2 and data_5 really change. data_4 and data_6 are missing here and keep their
  // earlier members, because a message is merged into the cache and does not replace the entry.
  ASSERT_TRUE(processor.process(
      R"({"uuid":"DEV","data":{"data_1":"2.25","data_2":5,"data_3":"1","data_5":false}})",
      "broker:1883", d));
  EXPECT_EQ(cached(), R"({"data_1":"2.2","data_2":"5.00","data_3":"On","data_4":null,)"
                      R"("data_5":"0","data_6":"0.0"})");
}

// The two rules give different texts for 1, "1" by "boo" and "1.0" by "number", so the cached text
// tells which of them was applied.
TEST_F(ProcessTest, LaterRuleForTheSameKeyWins) {
  process_message(R"({"uuid":"DEV","data":{"data_1":1}})", "broker:1883",
                  deps({rule("data_1", "boo"), rule("data_1", "number", 1)}));
  EXPECT_EQ(cached(), R"({"data_1":"1.0"})");
}

// A value that cannot be parsed is stored as JSON null, while a null in the message becomes an
// empty text. The two cases stay distinguishable in the cache.
TEST_F(ProcessTest, UnparsableNumberBecomesNull) {
  LogCapture log;
  process_message(R"({"uuid":"DEV","data":{"data_1":"x"}})", "broker:1883",
                  deps({rule("data_1", "number", 1)}));
  EXPECT_EQ(cached(), R"({"data_1":null})");
}

TEST_F(ProcessTest, IndexedSubKeysUseTheirKeysRule) {
  std::string data = R"("data_10001":1.234,"data_10090":2,"data_11400":3,"data_10101":4)";
  for (const char* key : {"data_10001", "data_10090", "data_11400", "data_10101"}) {
    // Sub-keys run up to _32, so 33 is the first one that must be ignored. The value n.25 shows
    // which rule was used: 32.25 gives "32.2" with one decimal, "32" with none, and "32.25" when
    // the rule passes the text through.
    for (int n : {1, 32, 33}) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "_%02d", n);
      // The leading comma is right because `data` already holds the plain keys when the loop
      // starts.
      data += std::string(",\"") + key + suffix + "\":" + std::to_string(n) + ".25";
    }
  }
  // data_10002 has a rule but is not in the message itself, so its sub-key is not looked at. A
  // null sub-key is left out, although a null main key would give an empty text. The sub-keys of
  // data_10101 vanish as well, because that number lies outside the indexed ranges.
  data += R"(,"data_10002_01":7,"data_10001_02":null)";
  process_message(R"({"uuid":"DEV","data":{)" + data + "}}", "broker:1883",
                  deps({rule("data_10001", "number", 1), rule("data_10090", "number", 0),
                        rule("data_11400", ""), rule("data_10101", "number", 0),
                        rule("data_10002", "number", 0)}));
  EXPECT_EQ(cached(), R"({"data_10001":"1.2","data_10001_01":"1.2","data_10001_32":"32.2",)"
                      R"("data_10090":"2","data_10090_01":"1","data_10090_32":"32",)"
                      R"("data_10101":"4",)"
                      R"("data_11400":"3","data_11400_01":"1.25","data_11400_32":"32.25"})");
}

TEST_F(ProcessTest, NullKeyLooksAtNoSubKeys) {
  // The value 5 sits under a sub-key that would otherwise be taken, so its absence from the cache
  // comes from the null main key alone.
  process_message(R"({"uuid":"DEV","data":{"data_10001":null,"data_10001_01":5}})", "broker:1883",
                  deps({rule("data_10001", "number", 1)}));
  EXPECT_EQ(cached(), R"({"data_10001":""})");
}

TEST_F(ProcessTest, WithoutRulesStoresTheDataAsIs) {
  LogCapture log;
  // "As is" concerns the values: 1.5 stays a JSON number and is not turned into text. The member
  // "temp" still does not reach the cache.
  process_message(R"({"uuid":"DEV","data":{"data_1":1.5,"temp":2,"data_s":"x"}})", "broker:1883",
                  deps({}));
  EXPECT_EQ(cached(), R"({"data_1":1.5,"data_s":"x"})");
  EXPECT_TRUE(has(log, "level=info msg=\"No device data rules defined, sending data as is\""))
      << log.text();
}

TEST_F(ProcessTest, FailingRulesStoreTheDataAsIs) {
  LogCapture log;
  ReaderDeps d{cache_,
               [](std::string_view) -> Result<library::SharedDataRules> {
                 return make_error("default view is not set");
               },
               from_device_};
  process_message(R"({"uuid":"DEV","data":{"data_1":1}})", "broker:1883", d);
  EXPECT_EQ(cached(), R"({"data_1":1})");
  const std::string text = log.text();
  const auto first =
      text.find("level=error msg=\"failed to get data rules: default view is not set\"");
  const auto second = text.find("level=warning msg=\"sending data as is!\"");
  // Both positions must be found before they are compared. A missing second line would give npos,
  // the largest value, and the order check below would pass by mistake.
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

TEST_F(ProcessTest, RulesFollowThePayloadsDeviceAndSoDoesTheCache) {
  std::vector<std::string> asked;
  ReaderDeps d{cache_,
               [&asked](std::string_view id) -> Result<library::SharedDataRules> {
                 asked.emplace_back(id);
                 // An empty list is a successful answer, so this follows the path without rules
                 // and the data is stored unformatted.
                 return std::make_shared<const std::vector<DataRule>>();
               },
               from_device_};
  LogCapture log;
  process_message(R"({"uuid":"OTHER","data":{"data_1":1}})", "broker:1883", d);
  EXPECT_EQ(asked, std::vector<std::string>{"OTHER"});
  EXPECT_EQ(cached("DEV"), "<none>");
  EXPECT_EQ(cached("OTHER"), R"({"data_1":1})");
}

TEST_F(ProcessTest, DropsMessagesThatAreNotPayloads) {
  LogCapture log;
  process_message(R"({"uuid":"DEV","data":[1]})", "broker:1883", deps({}));
  process_message("not json", "broker:1883", deps({}));
  EXPECT_EQ(cached(), "<none>");
  EXPECT_TRUE(has(log,
                  "level=error msg=\"failed to unmarshal WebSocket payload: expected object "
                  "start, but encountered [\""))
      << log.text();
}

TEST_F(ProcessTest, SnapshotCarriesEveryCachedMemberSorted) {
  const auto d = deps({});
  LogCapture log;
  TunnelState tunnel("DEV", "broker:1883");
  send_snapshot(tunnel, d);  // nothing cached: nothing sent
  EXPECT_EQ(from_device_.size(), 0U);

  // The keys are sorted as text, not by number, so data_2000 comes after data_10002 in the
  // expected snapshot. The second message adds its member to the same entry, and the snapshot
  // carries both.
  process_message(R"({"uuid":"DEV","time":5,"data":{"data_2000":1,"data_10002":2,"data_10001":3}})",
                  "broker:1883", d);
  process_message(R"({"uuid":"DEV","data":{"data_10001_01":4}})", "broker:1883", d);
  // Taken before the snapshot is made, so it is a lower bound for its time. The message's own time
  // of 5 would fail that check, so the snapshot must carry the time of sending.
  const auto before = std::chrono::system_clock::now();
  send_snapshot(tunnel, d);
  auto message = from_device_.try_pop();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->ID, "DEV");
  EXPECT_EQ(message->Destination, "broker:1883");
  auto snapshot = read_payload(message->Payload);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_GE(
      snapshot->Time,
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  // The time differs in every run. Set to zero it is left out of the written text, and the rest
  // can be compared exactly; the last check covers its place in the original payload.
  snapshot->Time = 0;
  EXPECT_EQ(write_payload(*snapshot).value(),
            R"({"action":"data","uuid":"DEV","data":{"data_10001":3,"data_10001_01":4,)"
            R"("data_10002":2,"data_2000":1}})");
  EXPECT_TRUE(message->Payload.starts_with(R"({"action":"data","uuid":"DEV","time":)"));
}

// The reader against its queues, on an executor of one thread: processing, snapshots only while
// a browser is attached, the full reader queue.
class ReaderTaskTest : public ProcessTest {
 protected:
  // Runs before the pool, the cache and the queue are destroyed, so no reader task can touch them
  // afterwards. A test may have called stop() already, so stopping twice has to work.
  ~ReaderTaskTest() override { stop(); }

  // Builds the reader without starting it, so that a test can fill its queue first and know what
  // the first run will find.
  std::shared_ptr<TunnelReader> make(const std::shared_ptr<TunnelState>& tunnel,
                                     const ReaderDeps& d) {
    reader_ =
        std::make_shared<TunnelReader>(tunnel, d, boost::asio::make_strand(pool_.get_executor()));
    return reader_;
  }
  std::shared_ptr<TunnelReader> start(const std::shared_ptr<TunnelState>& tunnel,
                                      const ReaderDeps& d) {
    make(tunnel, d);
    EXPECT_TRUE(reader_->start());
    return reader_;
  }
  void stop() {
    if (reader_) {
      // The reader has to stop before the join, because join() waits until the pool has no work
      // left and a running reader keeps giving it more. Once stop() returns, no task runs in the
      // pool, and counters, cache and queue can be read without a race.
      reader_->stop();
    }
    pool_.join();
  }
  template <typename Done>
  static bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return done();
  }

  boost::asio::thread_pool pool_{1};
  std::shared_ptr<TunnelReader> reader_;
};

TEST_F(ReaderTaskTest, CachesWhileDetachedAndSendsSnapshotsWhileAttached) {
  const auto d = deps({rule("data_1", "number", 1)});
  auto tunnel = std::make_shared<TunnelState>("DEV", "broker:1883");
  auto reader = start(tunnel, d);

  reader->deliver(R"({"uuid":"DEV","data":{"data_1":1}})");
  // Detached: the cache is updated, nothing is sent.
  ASSERT_TRUE(wait_for([&] { return cache_.Get("broker:1883", "DEV").has_value(); }));
  EXPECT_EQ(cached(), R"({"data_1":"1.0"})");
  // Waits long enough for a snapshot to show up if one were wrongly sent while no browser is
  // attached.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(from_device_.size(), 0U);

  // Attached: snapshots keep coming, also without new data.
  tunnel->activeWs.fetch_add(1);
  // The count is raised before the reader is told, so that the reader finds a browser when it
  // reacts to the call.
  reader->browser_attached();
  for (int i = 0; i < 3; ++i) {
    auto message = from_device_.pop_for(10s);
    ASSERT_TRUE(message);
    EXPECT_NE(message->Payload.find(R"("data":{"data_1":"1.0"})"), std::string::npos);
  }
  reader->deliver(R"({"uuid":"DEV","data":{"data_1":2}})");
  bool updated = false;
  // Snapshots made before the second message was processed may still be in the queue with "1.0",
  // so several are read until the new value appears.
  for (int i = 0; i < 10 && !updated; ++i) {
    auto message = from_device_.pop_for(10s);
    ASSERT_TRUE(message);
    updated = message->Payload.find(R"("data_1":"2.0")") != std::string::npos;
  }
  EXPECT_TRUE(updated);

  // The last browser leaves: the snapshots stop.
  tunnel->activeWs.fetch_sub(1);
  // A snapshot may be under way when the count drops. The pause lets it arrive, the loop removes
  // it, and only then does the period of silence that is checked begin.
  std::this_thread::sleep_for(400ms);
  while (from_device_.try_pop()) {
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(from_device_.size(), 0U);
  stop();
  EXPECT_FALSE(tunnel->reading.load());
}

TEST_F(ReaderTaskTest, CountsRejectedMessagesSnapshotsAndTheLastAcceptedMessage) {
  const auto d = deps({});
  auto tunnel = std::make_shared<TunnelState>("DEV", "broker:1883");
  const TunnelCounters& counters = tunnel->counters;
  auto reader = start(tunnel, d);
  reader->deliver("not json");
  reader->deliver(R"({"uuid":"DEV","data":[1]})");
  // Waiting for both rejections here makes the next check meaningful: the two messages have been
  // handled, and neither has set the time of the last accepted one.
  ASSERT_TRUE(wait_for([&] { return counters.messages_rejected.load() == 2; }));
  EXPECT_EQ(counters.last_message_ms.load(), 0);  // nothing accepted yet

  const std::int64_t before = unix_millis_now();
  reader->deliver(R"({"uuid":"DEV","data":{"data_1":1}})");
  tunnel->activeWs.fetch_add(1);
  reader->browser_attached();
  ASSERT_TRUE(from_device_.pop_for(10s));
  ASSERT_TRUE(from_device_.pop_for(10s));
  // Stopping first freezes the counter and the queue. The exact equation below depends on it:
  // snapshots sent are the two taken above plus those still queued.
  stop();
  EXPECT_GE(counters.last_message_ms.load(), before);
  EXPECT_EQ(counters.messages_rejected.load(), 2U);
  // Every snapshot taken from the queue was counted (one more may have gone out meanwhile).
  EXPECT_GE(counters.snapshots_sent.load(), 2U);
  EXPECT_EQ(counters.snapshots_sent.load(), 2U + from_device_.size());
}

TEST_F(ReaderTaskTest, ATunnelHasOneReaderHoweverOftenItIsStarted) {
  const auto d = deps({});
  auto tunnel = std::make_shared<TunnelState>("DEV", "broker:1883");
  auto reader = start(tunnel, d);
  EXPECT_TRUE(tunnel->reading.load());
  EXPECT_FALSE(reader->start());  // a reconnection
  EXPECT_TRUE(tunnel->reading.load());
  reader->stop();
  EXPECT_FALSE(tunnel->reading.load());
  EXPECT_FALSE(reader->start());  // a stopped reader stays stopped
}

TEST_F(ReaderTaskTest, BurstIsProcessedBeforeTheNextSnapshot) {
  const auto d = deps({});
  auto tunnel = std::make_shared<TunnelState>("DEV", "broker:1883");
  // The count is set before the reader exists, so the reader finds a browser attached from its
  // first run and browser_attached() is not needed.
  tunnel->activeWs.store(1);
  constexpr int kBurst = 500;
  auto reader = make(tunnel, d);
  for (int i = 1; i <= kBurst; ++i) {
    // Each message overwrites data_1, so the value in the first snapshot tells how much of the
    // burst came before it; only 500 means the whole of it.
    reader->deliver(R"({"uuid":"DEV","data":{"data_1":)" + std::to_string(i) + "}}");
  }
  // Everything was queued before the reader started: its first snapshot follows the whole burst.
  ASSERT_TRUE(reader->start());
  auto message = from_device_.pop_for(30s);
  ASSERT_TRUE(message);
  EXPECT_NE(message->Payload.find(R"("data":{"data_1":500})"), std::string::npos)
      << message->Payload;
}

TEST_F(ReaderTaskTest, AFullReaderQueueDropsItsOldestMessagesWithoutWaiting) {
  const auto d = deps({});
  auto tunnel = std::make_shared<TunnelState>("DEV", "broker:1883");
  auto reader = make(tunnel, d);  // not started: nothing is taken yet
  LogCapture log;
  constexpr int kExtra = 3;
  // Every message has a key of its own, so the cache shows afterwards which ones survived. With a
  // last key of data_1027 and three extra messages, data_1 to data_3 are dropped and data_4 to
  // data_1027 stay.
  for (int i = 1; i <= static_cast<int>(kReaderQueueCapacity) + kExtra; ++i) {
    reader->deliver(R"({"uuid":"DEV","data":{"data_)" + std::to_string(i) + R"(":1}})");
  }
  EXPECT_EQ(tunnel->counters.messages_dropped.load(), static_cast<std::uint64_t>(kExtra));
  EXPECT_EQ(tunnel->reader.size(), kReaderQueueCapacity);
  // Three messages were dropped but one line is expected, so the warning is not repeated for each
  // message lost.
  EXPECT_EQ(log.lines_with("is full: dropping its oldest messages").size(), 1U) << log.text();

  ASSERT_TRUE(reader->start());
  ASSERT_TRUE(wait_for([&] { return tunnel->reader.size() == 0; }));
  // An empty queue only shows that the messages were taken. The join makes sure the last one has
  // also been processed before the cache is read.
  stop();
  // The newest messages were kept, the oldest dropped.
  const std::string members = cached();
  // The quotes belong to the search text: without them data_1 would also be found inside data_10
  // or data_1027.
  EXPECT_EQ(members.find("\"data_1\""), std::string::npos) << members;
  EXPECT_EQ(members.find("\"data_3\""), std::string::npos) << members;
  EXPECT_NE(members.find("\"data_4\""), std::string::npos) << members;
  EXPECT_NE(members.find("\"data_1027\""), std::string::npos) << members;
}

}  // namespace
}  // namespace lumivar::bridge
