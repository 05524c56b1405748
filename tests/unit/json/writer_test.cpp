// The compact writer: escapes, invalid UTF-8, number layout and refused values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json/writer.h"

namespace lumivar::json {
namespace {

std::string written(const Value& v) {
  auto text = write(v);
  // ASSERT cannot be used in a function that returns a value. The check records the failure and
  // the empty string returned then fails the caller's comparison too, instead of reading a missing
  // result.
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : std::string();
}

TEST(Writer, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash / slash", R"("back\\slash / slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      // Each byte that is not part of well-formed UTF-8 becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(Value(c.in)), c.out) << c.in;
    EXPECT_EQ(quote(c.in), c.out) << c.in;
  }
}

TEST(Writer, WritesContainersCompactlyInValueOrder) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["<key>"] = Value::array({true, false, nullptr, "x", Value::object(), Value::array()});
  v["alpha"] = Value::object({{"b", 2}, {"a", 1}});
  EXPECT_EQ(written(v),
            R"({"zeta":1,"\u003ckey\u003e":[true,false,null,"x",{},[]],"alpha":{"b":2,"a":1}})");
  EXPECT_EQ(written(Value()), "null");
}

TEST(Writer, WritesIntegersInDecimal) {
  EXPECT_EQ(written(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Going through a double would round this to 18446744073709551616, so integers need their own
  // path.
  EXPECT_EQ(written(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(written(Value(0)), "0");
  EXPECT_EQ(written(Value(1700000000123)), "1700000000123");
}

TEST(Writer, FormatsDoublesLikeGo) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain decimals cover sizes from 1e-6 up to but not including 1e21; outside that range an
  // exponent is used, with a plus sign but no zero padding, as in 1e+21 and 1e-7. Digits are the
  // shortest that read back to the same double, so 123456789012345678901 ends in zeros.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already ...992
  // before it is formatted.
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {3.14, "3.14"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {2.5e21, "2.5e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.in), c.out);
    EXPECT_EQ(written(Value(c.in)), c.out);
  }
}

TEST(Writer, RefusesNonFiniteNumbers) {
  struct Case {
    double in;
    const char* error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits inside an array inside an object, after a good element. One such number
    // fails the whole write, and the message names the value but not its place.
    Value nested = Value::object({{"a", Value::array({1, c.in})}});
    auto text = write(nested);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.error);
  }
}

}  // namespace
}  // namespace lumivar::json
