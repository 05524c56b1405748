// The strict reader: what it refuses, how it says so, and what it keeps.
#include <gtest/gtest.h>

#include <string>

#include "json/binding.h"
#include "json/reader.h"

namespace lumivar::json {
namespace {

TEST(StrictReader, RefusesWithClearTexts) {
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte inside its text.
    std::string text;
    std::string error;  // the whole error text, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"",
       "json: invalid text at byte offset 0: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {R"({"a":1,"a":2})", R"(json: duplicate member name "a" in the top-level object)"},
      {R"({"x":{"y":[{"b":1},{"a":1,"a":1}]}})",
       R"(json: duplicate member name "a" in the object at "/x/y/1")"},
      // Names are compared after their escapes are decoded.
      {R"({"a":1,"\u0061":2})", R"(json: duplicate member name "a" in the top-level object)"},
      {R"({"a/b":{"~":{"k":1,"k":2}}})",
       R"(json: duplicate member name "k" in the object at "/a~1b/~0")"},
      {"\xEF\xBB\xBF{}", "json: invalid text at byte offset 0: byte order mark before the value"},
      {"{} x",
       "json: invalid text at byte offset 3: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
      {"{}{}", "json: invalid text at byte offset 2: ..."},
      {"[1,2,x]", "json: invalid text at byte offset 5: ..."},
      {"[1,]", "json: invalid text at byte offset 3: ..."},
      {"{\"a\":1,}", "json: invalid text at byte offset 7: ..."},
      {"tru", "json: invalid text at byte offset 3: ..."},
      {"01", "json: invalid text at byte offset 1: ..."},
      {"NaN", "json: invalid text at byte offset 0: ..."},
      {"'a'", "json: invalid text at byte offset 0: ..."},
      {"// note\n1", "json: invalid text at byte offset 0: ..."},
      {"\"a\tb\"", "json: invalid text at byte offset 2: ..."},
      {std::string("\"a\0b\"", 5), "json: invalid text at byte offset 2: ..."},
      {R"("\x")", "json: invalid text at byte offset 2: ..."},
      {R"("\ud800")", "json: invalid text at byte offset 7: ..."},
      {"1e400", "json: invalid text at byte offset 4: number overflow parsing '1e400'"},
      {"[\xC3\xA9]", "json: invalid text at byte offset 1: ..."},
      // Not well-formed UTF-8, inside and outside strings.
      {"\"a\xFF\"", "json: invalid UTF-8 at byte offset 2"},
      {"{\"k\":\"\xC0\xAF\"}", "json: invalid UTF-8 at byte offset 6"},  // overlong
      {"\"\xE0\x80\xAF\"", "json: invalid UTF-8 at byte offset 1"},      // overlong
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8 at byte offset 1"},      // surrogate
      {"\"\xED\xBF\xBF\"", "json: invalid UTF-8 at byte offset 1"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "json: invalid UTF-8 at byte offset 1"},  // past U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "json: invalid UTF-8 at byte offset 1"},
      {"\"\xE4\xB8\"", "json: invalid UTF-8 at byte offset 1"},  // cut short
      {"\"\x80\"", "json: invalid UTF-8 at byte offset 1"},      // stray continuation
      {"{\"\xFF\":1}", "json: invalid UTF-8 at byte offset 2"},  // in a name
      {"1 \xFF", "json: invalid UTF-8 at byte offset 2"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    // Rows ending in "..." fix the kind of error and its offset but leave the parser's own wording
    // open. The three dots are cut off and the rest must be a prefix of the message.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(value.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.text << " -> " << value.error();
    } else {
      EXPECT_EQ(value.error(), c.error) << c.text;
    }
  }
}

TEST(StrictReader, AcceptsValidTextAndKeepsMemberOrder) {
  auto value =
      parse_strict(" \t\r\n{\"b\":1,\"a\":{\"z\":null,\"y\":[true,\"中\"]},\"c\":-2.5} \n");
  ASSERT_TRUE(value.ok()) << value.error();
  std::vector<std::string> names;
  // Sorted members would come out as a, b, c. The order b, a, c shows that the object keeps the
  // order of the text.
  for (const auto& [name, member] : value->items()) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  // Writing the value back checks the nested object's order too, z before y, and that the
  // whitespace around the value is gone.
  EXPECT_EQ(write(*value).value(), R"({"b":1,"a":{"z":null,"y":[true,"中"]},"c":-2.5})");
}

TEST(StrictReader, AllowsTheSameNameInDifferentObjects) {
  // Names have to be unique only within one object. A parent, its child and the sibling objects of
  // an array may all use "a", so the set of seen names must be kept per open object.
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":1}]})").ok());
}

TEST(StrictReader, KeepsIntegersApartFromOtherNumbers) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // The spelling picks the type, not the value: a fraction or exponent makes 1.0 and 1e2 floating
  // point though both are whole. A minus sign selects the signed type. The largest unsigned 64-bit
  // value, 18446744073709551615, stays an integer, and one more falls back to a double.
  const Case cases[] = {
      {"10", Value::value_t::number_unsigned},
      {"-10", Value::value_t::number_integer},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e2", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
}

TEST(StrictReader, DecodesEscapes) {
  auto value = parse_strict(R"("\u00e9\ud83d\ude00\n\/")");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->get<std::string>(), "é😀\n/");
}

TEST(StrictReader, LimitsNesting) {
  // Exactly kMaxDepth nested arrays, the innermost one empty; the limit itself is still accepted.
  const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto deepest = parse_strict(deepest_allowed);
  ASSERT_TRUE(deepest.ok());
  // Whatever the reader lets through, the writer and the generic form can walk.
  EXPECT_EQ(write(*deepest).value(), deepest_allowed);
  EXPECT_EQ(generic(*deepest), *deepest);
  // One more pair of brackets passes the limit. The message checked below spells the limit out as
  // 1000, so a change to kMaxDepth has to change that text as well.
  const std::string too_deep = "[" + deepest_allowed + "]";
  auto value = parse_strict(too_deep);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "json: nesting deeper than 1000 levels");
}

TEST(StrictReader, LeavesWhatWasReadBeforeAnError) {
  struct Case {
    std::string text;
    const char* kept;
  };
  // Containers still open at the error are kept with their finished members: after the first row's
  // last comma, "b" still holds 1 and {"c":2}. A member whose own value did not finish is dropped,
  // as with the unfinished string. A duplicate leaves the first value in place, so "a" stays 1.
  // Trailing text does not undo a complete value.
  const Case cases[] = {
      {R"({"a":1,"b":[1,{"c":2},)", R"({"a":1,"b":[1,{"c":2}]})"},
      {R"({"a":1,"b":"unfinished)", R"({"a":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2})"},
      {"{\"a\":1,\"b\":\"x\xFF\"}", R"({"a":1})"},
      {R"({"a":[1,2]} trailing)", R"({"a":[1,2]})"},
      {"nonsense", "null"},
  };
  for (const auto& c : cases) {
    // The output starts with old content so that a leftover would show. When nothing could be
    // read, the result has to be null, not ["stale"].
    Value out = Value::array({"stale"});
    EXPECT_FALSE(parse_strict(c.text, out).ok()) << c.text;
    EXPECT_EQ(write(out).value(), c.kept) << c.text;
  }
}

}  // namespace
}  // namespace lumivar::json
