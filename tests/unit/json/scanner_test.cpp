// The one-pass reader against the strict tree reader: whatever it takes, the tree reader takes
// too, with the same value; what it refuses is left to the tree reader.
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/binding.h"
#include "json/reader.h"

namespace lumivar::json {
namespace {

// One scalar filling the text, as the one-pass reader reads it.
bool scan(std::string_view text, Scalar& out, std::string& scratch) {
  // The scratch string belongs to the caller because a decoded string in the scalar can be a view
  // into it. It has to outlive each use of out.text.
  Scanner scanner(text, scratch);
  // The at_end() check is what refuses "1 2" and "truex", where a scalar could be read from the
  // front. It has to pass over trailing whitespace, since " \t\r\n1 " is taken.
  return scanner.scalar(out) && scanner.at_end();
}

// The scalar equals the tree reader's generic value: same kind, same text, same double bits.
void expect_same(const Scalar& scalar, const Value& tree, std::string_view text) {
  // parse_strict() keeps integers apart from doubles, while a Scalar carries a double. generic()
  // brings the tree to that common form, which is why the number case below can insist on a
  // floating-point value even for "0".
  const Value value = generic(tree);
  switch (scalar.kind) {
    case Scalar::Kind::null:
      EXPECT_TRUE(value.is_null()) << text;
      break;
    case Scalar::Kind::boolean:
      ASSERT_TRUE(value.is_boolean()) << text;
      EXPECT_EQ(value.get<bool>(), scalar.boolean) << text;
      break;
    case Scalar::Kind::string:
      ASSERT_TRUE(value.is_string()) << text;
      EXPECT_EQ(value.get_ref<const std::string&>(), scalar.text) << text;
      break;
    case Scalar::Kind::number:
      ASSERT_TRUE(value.is_number_float()) << text;
      // Comparing bits instead of using == tells -0.0 from 0.0 and catches a result that is off in
      // the last binary digit.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value.get<double>()),
                std::bit_cast<std::uint64_t>(scalar.number))
          << text;
      break;
  }
}

TEST(ScannerTest, ScalarsReadAsTheTreeReaderReadsThem) {
  // Taken by both readers.
  const char* taken[] = {
      "null",
      "true",
      "false",
      " \t\r\n1 ",
      "0",
      "-0",
      "-0.0",
      "0.0",
      "1.5",
      "-12.25e-3",
      "1E+2",
      "1e2",
      "123456789012345678",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999999",
      "1.7976931348623157e308",
      "0.1",
      "2.5e6",
      R"("")",
      R"("plain")",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d")",
      R"("\ud83d\ude00")",
      R"("\uD83D\uDE00x")",
      "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
      "\"\x7F\"",
      R"("\u0000")",
      R"("a\u0062c")",
      R"("x\n")",
  };
  for (const char* text : taken) {
    std::string scratch;
    Scalar scalar;
    ASSERT_TRUE(scan(text, scalar, scratch)) << text;
    // The tree reader has to accept the same text, or the one-pass reader would be the laxer of
    // the two.
    const Result<Value> tree = parse_strict(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error();
    expect_same(scalar, *tree, text);
  }
}

TEST(ScannerTest, RefusesWhatTheTreeReaderRefusesAndLeavesTheRareRestToIt) {
  // In the byte order mark row the literal is split before the 1, because a hex escape would
  // otherwise swallow that digit.
  const char* refused[] = {
      // Refused by both readers.
      "",
      " ",
      "nul",
      "tru",
      "truex",
      "nulll",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "-a",
      "1.5.",
      "\"abc",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      "\"\xff\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE4\xB8\"",
      "1e400",
      "-1e400",
      "1 2",
      "\xEF\xBB\xBF"
      "1",
      "NaN",
      "Infinity",
      // Taken by the tree reader, left to it here.
      "[]",
      "{}",
  };
  for (const char* text : refused) {
    std::string scratch;
    Scalar scalar;
    // A refusal here does not mean that the text is invalid: "[]" and "{}" are good JSON that
    // scalar() does not read. Callers have to fall back to the tree reader before they report an
    // error.
    EXPECT_FALSE(scan(text, scalar, scratch)) << text;
  }
  // Below the smallest double, or in the subnormal range: taken or left, never another value.
  for (const char* text : {"1e-400", "5e-324", "2.2250738585072011e-308", "-1e-330"}) {
    std::string scratch;
    Scalar scalar;
    const Result<Value> tree = parse_strict(text);
    ASSERT_TRUE(tree) << text;
    // Either answer is allowed, but a number that is taken must match the tree reader bit for bit,
    // including the sign of a value as small as -1e-330.
    if (scan(text, scalar, scratch)) {
      expect_same(scalar, *tree, text);
    }
  }
}

TEST(ScannerTest, StringsWithEscapesStayValidWhileTheTextIsRead) {
  std::string scratch;
  // Three of the four strings need decoding and share one scratch buffer. If that buffer moved its
  // contents while growing, the views handed out earlier would dangle.
  Scanner scanner(R"({"a\u0041":"x\ty","b":"\u00e9\u00e9\u00e9"})", scratch);
  std::string_view first;
  std::string_view second;
  std::string_view third;
  std::string_view fourth;
  ASSERT_TRUE(scanner.consume('{'));
  ASSERT_TRUE(scanner.string(first));
  ASSERT_TRUE(scanner.consume(':'));
  ASSERT_TRUE(scanner.string(second));
  ASSERT_TRUE(scanner.consume(','));
  ASSERT_TRUE(scanner.string(third));
  ASSERT_TRUE(scanner.consume(':'));
  ASSERT_TRUE(scanner.string(fourth));
  ASSERT_TRUE(scanner.consume('}'));
  EXPECT_TRUE(scanner.at_end());
  // The views are compared only after the whole text was read, so that a later string that
  // overwrote or moved an earlier one would be noticed.
  EXPECT_EQ(first, "aA");
  EXPECT_EQ(second, "x\ty");
  EXPECT_EQ(third, "b");  // no escapes: a view of the text itself
  EXPECT_EQ(fourth, "\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(ScannerTest, IntegersAsTheBindingsReadThem) {
  const struct {
    const char* text;
    bool taken;
    std::int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"1700000000000", true, 1700000000000},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {R"("1")", false, 0},
  };
  for (const auto& c : cases) {
    std::string scratch;
    Scalar scalar;
    // Each row is a valid scalar, so a refusal can only come from scalar_to_int64().
    ASSERT_TRUE(scan(c.text, scalar, scratch)) << c.text;
    // No row expects -1, so a conversion that reports success without storing a value is caught.
    std::int64_t value = -1;
    EXPECT_EQ(scalar_to_int64(scalar, value), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(NameIndexTest, FindsEveryNameAndRefusesRepeatsAcrossGrowth) {
  NameIndex index;
  // The index is prepared for 2 names and then given 1000, so it has to grow several times while
  // keeping each position.
  index.clear(2);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.push_back("data_" + std::to_string(i));
  }
  // The names are complete before the first insert, so the vector cannot move its strings while
  // the index is in use.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(index.insert(names[i], static_cast<std::uint32_t>(i)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(index.find(names[i]), static_cast<std::int64_t>(i));
    EXPECT_FALSE(index.insert(names[i], 0));
  }
  // A missing name gives -1, which no unsigned position can be; that is why find() returns a wider
  // signed type.
  EXPECT_EQ(index.find("data_1000"), -1);
  EXPECT_EQ(index.find(""), -1);
  // Clearing has to forget the old names, not just reserve room. The empty name is an ordinary
  // key: absent until inserted, then found at 0.
  index.clear(10);
  EXPECT_EQ(index.find("data_1"), -1);
  EXPECT_TRUE(index.insert("", 0));
  EXPECT_EQ(index.find(""), 0);
}

}  // namespace
}  // namespace lumivar::json
