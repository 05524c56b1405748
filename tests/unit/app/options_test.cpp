// Command-line parsing: values, where parsing stops, help, complaints and the usage listing.
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {
namespace {

// The exact listing. A switch has its text on the same line after a tab, an integer option on the
// next line after four spaces and a tab. A default appears only where it is not false, so -r shows
// one and -b does not.
const char* const kUsage =
    "Usage of lumivar:\n"
    "  -b\tbackend mode\n"
    "  -d\tenable debug mode\n"
    "  -f\tframeless fullscreen mode\n"
    "  -h int\n"
    "    \tset window height (default 1024)\n"
    "  -k\tforce kiosk mode\n"
    "  -r\tset window resizeable (default true)\n"
    "  -t\tset window always on top\n"
    "  -v\tenable verbose logging\n"
    "  -w int\n"
    "    \tset window width (default 1280)\n";

// Lets tests pass a braced list. The vector is gone on return, which is fine because the outcome
// holds its remaining arguments as strings of its own.
ParseOutcome parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> v(args);
  return parse_options(v);
}

// Brackets make empty arguments and spaces visible in failure messages: "-w" followed by "" prints
// as [-w][].
std::string describe(const std::vector<std::string_view>& args) {
  std::string out;
  for (const auto a : args) {
    out += "[" + std::string(a) + "]";
  }
  return out;
}

TEST(ParseOptions, DefaultsWithoutArguments) {
  const auto out = parse({});
  ASSERT_TRUE(out.options.has_value());
  const Options& o = *out.options;
  EXPECT_FALSE(o.d || o.k || o.t || o.v || o.b || o.f);
  EXPECT_TRUE(o.r);
  EXPECT_EQ(o.w, 1280);
  EXPECT_EQ(o.h, 1024);
  EXPECT_TRUE(out.rest.empty());
  EXPECT_TRUE(out.text.empty());
}

TEST(ParseOptions, AcceptedArguments) {
  struct Case {
    std::vector<std::string_view> args;
    std::function<void(Options&)> expect;  // turns the defaults into the wanted options
    std::vector<std::string> rest;
  };
  // One dash or two mean the same, and a repeated option keeps its last value. An integer option
  // takes the next argument even if it begins with a dash, so "-w", "-5" gives -5. Parsing ends at
  // the first argument that is no option, including "-" and an empty one, and that argument stays
  // in rest. A "--" also ends it but is swallowed, so "-b", "--", "--" leaves a single "--".
  const Case cases[] = {
      {{"-r=false"}, [](Options& o) { o.r = false; }, {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-r", "false"}, [](Options&) {}, {"false"}},
      {{"-r", "false", "-b"}, [](Options&) {}, {"false", "-b"}},
      {{"-h", "600"}, [](Options& o) { o.h = 600; }, {}},
      {{"-h=600"}, [](Options& o) { o.h = 600; }, {}},
      {{"--w=800"}, [](Options& o) { o.w = 800; }, {}},
      {{"--w", "800", "--h", "600"},
       [](Options& o) {
         o.w = 800;
         o.h = 600;
       },
       {}},
      {{"-b", "-d", "-k", "-t", "-v", "--f"},
       [](Options& o) { o.b = o.d = o.k = o.t = o.v = o.f = true; },
       {}},
      {{"-b=true", "-r=0", "-r=1"}, [](Options& o) { o.b = true; }, {}},
      {{"-w", "5", "-w", "6"}, [](Options& o) { o.w = 6; }, {}},
      {{"-w", "-5"}, [](Options& o) { o.w = -5; }, {}},
      {{"--", "-b"}, [](Options&) {}, {"-b"}},
      {{"-b", "--", "--"}, [](Options& o) { o.b = true; }, {"--"}},
      {{"view.zip", "-b"}, [](Options&) {}, {"view.zip", "-b"}},
      {{"-", "-b"}, [](Options&) {}, {"-", "-b"}},
      {{"", "-b"}, [](Options&) {}, {"", "-b"}},
      {{"-v", "extra", "args"}, [](Options& o) { o.v = true; }, {"extra", "args"}},
  };
  for (const auto& c : cases) {
    const auto out = parse_options(c.args);
    // Fatal, because the options are dereferenced below.
    ASSERT_TRUE(out.options.has_value()) << describe(c.args) << "\n" << out.text;
    // Starting from the defaults and changing only what the case names lets all nine fields be
    // compared, so an option that also altered another would show up.
    Options want;
    c.expect(want);
    const Options& got = *out.options;
    EXPECT_EQ(got.d, want.d) << describe(c.args);
    EXPECT_EQ(got.k, want.k) << describe(c.args);
    EXPECT_EQ(got.r, want.r) << describe(c.args);
    EXPECT_EQ(got.t, want.t) << describe(c.args);
    EXPECT_EQ(got.w, want.w) << describe(c.args);
    EXPECT_EQ(got.h, want.h) << describe(c.args);
    EXPECT_EQ(got.v, want.v) << describe(c.args);
    EXPECT_EQ(got.b, want.b) << describe(c.args);
    EXPECT_EQ(got.f, want.f) << describe(c.args);
    EXPECT_EQ(out.rest, c.rest) << describe(c.args);
  }
}

TEST(ParseOptions, TruthValues) {
  // Uses -d, which is off by default, so a true result can come only from the parsed value.
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Kept in a named string because parse() receives a view of it.
    const std::string arg = std::string("-d=") + v;
    const auto out = parse({arg});
    ASSERT_TRUE(out.options.has_value()) << arg;
    EXPECT_TRUE(out.options->d) << arg;
  }
  // Uses -r for the opposite reason: it is on by default, so the value must really switch it off.
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    const std::string arg = std::string("-r=") + v;
    const auto out = parse({arg});
    ASSERT_TRUE(out.options.has_value()) << arg;
    EXPECT_FALSE(out.options->r) << arg;
  }
  // Only the listed spellings count. Mixed case such as "tRUE", a leading space and an empty value
  // are all refused.
  for (const char* v : {"yes", "no", "tRUE", "on", "2", " true", ""}) {
    const std::string arg = std::string("-r=") + v;
    const auto out = parse({arg});
    EXPECT_FALSE(out.options.has_value()) << arg;
    EXPECT_EQ(out.exit_status, 2) << arg;
  }
}

TEST(ParseOptions, IntegerForms) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The base follows the prefix, and a plain leading zero means octal: "017" is 1*8+7, or 15. An
  // underscore may stand between digits or straight after a prefix, as in "0x_1F". The last rows
  // reach both ends of the 64-bit range; the lowest value has a magnitude one above the highest,
  // so it cannot be read as a positive number and then negated.
  const Case cases[] = {
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0", 0},
      {"00", 0},
      {"+7", 7},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_17", 15},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const auto out = parse({"-w", c.text});
    ASSERT_TRUE(out.options.has_value()) << c.text << "\n" << out.text;
    EXPECT_EQ(out.options->w, c.want) << c.text;
  }
}

TEST(ParseOptions, HelpPrintsUsageAndExitsZero) {
  // Help ends parsing where it is met, so the unknown "-x" after "--help" brings no complaint and
  // the status stays 0.
  for (const auto& args :
       {std::vector<std::string_view>{"-help"}, {"--help"}, {"-help=1"}, {"-b", "--help", "-x"}}) {
    const auto out = parse_options(args);
    EXPECT_FALSE(out.options.has_value()) << describe(args);
    EXPECT_EQ(out.exit_status, 0) << describe(args);
    EXPECT_EQ(out.text, kUsage) << describe(args);
  }
}

TEST(ParseOptions, ComplaintsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string_view> args;
    const char* complaint;
  };
  // Complaints name the option with one dash however it was typed, so "--x=1" is reported as -x,
  // and rejected values appear quoted and escaped. "08" fails because the leading zero makes it
  // octal, which has no digit 8. Well-formed numbers beyond 64 bits are told apart from malformed
  // text: 9223372036854775808 is one above the maximum and gives "value out of range", not "parse
  // error".
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-H", "600"}, "flag provided but not defined: -H"},
      {{"-b", "-help2"}, "flag provided but not defined: -help2"},
      {{"-r=maybe"}, R"(invalid boolean value "maybe" for -r: parse error)"},
      {{"-r="}, R"(invalid boolean value "" for -r: parse error)"},
      {{"-r=a\"b"}, R"(invalid boolean value "a\"b" for -r: parse error)"},
      {{"-w", "abc"}, R"(invalid value "abc" for flag -w: parse error)"},
      {{"-w="}, R"(invalid value "" for flag -w: parse error)"},
      {{"-h", "6 00"}, R"(invalid value "6 00" for flag -h: parse error)"},
      {{"-w", "1.5"}, R"(invalid value "1.5" for flag -w: parse error)"},
      {{"-w", "1e3"}, R"(invalid value "1e3" for flag -w: parse error)"},
      {{"-w", "08"}, R"(invalid value "08" for flag -w: parse error)"},
      {{"-w", "0x"}, R"(invalid value "0x" for flag -w: parse error)"},
      {{"-w", "0b2"}, R"(invalid value "0b2" for flag -w: parse error)"},
      {{"-w", "+"}, R"(invalid value "+" for flag -w: parse error)"},
      {{"-w", "--5"}, R"(invalid value "--5" for flag -w: parse error)"},
      {{"-w", "_10"}, R"(invalid value "_10" for flag -w: parse error)"},
      {{"-w", "10_"}, R"(invalid value "10_" for flag -w: parse error)"},
      {{"-w", "1__0"}, R"(invalid value "1__0" for flag -w: parse error)"},
      {{"-w", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -w: value out of range)"},
      {{"-w", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -w: value out of range)"},
      {{"-w", "99999999999999999999999"},
       R"(invalid value "99999999999999999999999" for flag -w: value out of range)"},
      {{"-w"}, "flag needs an argument: -w"},
      // -h is the height, never help.
      {{"-h"}, "flag needs an argument: -h"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    const auto out = parse_options(c.args);
    EXPECT_FALSE(out.options.has_value()) << describe(c.args);
    EXPECT_EQ(out.exit_status, 2) << describe(c.args);
    // The complaint comes first on its own line, followed by the whole usage listing.
    EXPECT_EQ(out.text, std::string(c.complaint) + "\n" + kUsage) << describe(c.args);
  }
}

TEST(UsageText, ListsEveryOptionAlphabetically) {
  EXPECT_EQ(usage_text(), kUsage);
}

TEST(ParseCommandLine, ReturnsTheOptions) {
  // The first entry is the program's name and is not parsed. The leftover word at the end does not
  // make the call fail.
  const char* const argv[] = {"lumivar", "-b", "-w=640", "leftover"};
  const Options o = parse_command_line(4, argv);
  EXPECT_TRUE(o.b);
  EXPECT_EQ(o.w, 640);
}

TEST(ParseCommandLineDeathTest, HelpAndComplaintsEndTheProcess) {
  const char* const help[] = {"lumivar", "-help"};
  // Parsing ends the process here, so each call runs in a child. The pattern is matched against
  // standard error, and its "^" demands that nothing is printed before the expected text, for help
  // as well as for a complaint.
  EXPECT_EXIT(parse_command_line(2, help), ::testing::ExitedWithCode(0), "^Usage of lumivar:\n");
  const char* const unknown[] = {"lumivar", "-x"};
  EXPECT_EXIT(parse_command_line(2, unknown), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of lumivar:\n");
}

}  // namespace
}  // namespace lumivar
