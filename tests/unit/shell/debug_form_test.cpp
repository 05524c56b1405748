// The debug form of event data: Go's "%+v" layout of values decoded from JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/debug_form.h"

namespace lumivar::shell {
namespace {

// Runs tables of doubles and JSON texts through go_float and debug_form and compares each result
// with the exact text expected. A failing row prints its input, so it can be found in the table.
TEST(DebugForm, NumbersAsShortestFloats) {
  struct Case {
    double value;
    const char* shown;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Plain digits hold from 0.0001 up to 999999; beyond these the exponent form takes over with at
  // least two exponent digits: 0.00001 gives 1e-05 and 1000000 gives 1e+06.
  for (const auto& c : cases) {
    EXPECT_EQ(go_float(c.value), c.shown) << c.value;
  }
}

TEST(DebugForm, ValuesAsGoPrintsThem) {
  struct Case {
    const char* json;
    const char* shown;
  } cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"2.50", "2.5"},
      {"[]", "[]"},
      {R"([1,"a",null,[true]])", "[1 a <nil> [true]]"},
      {"{}", "map[]"},
      {R"({"b":1,"a":{"d":[],"c":"x"},"B":2})", "map[B:2 a:map[c:x d:[]] b:1]"},
      {R"({"action":"update","data":{"v":100000000}})", "map[action:update data:map[v:1e+08]]"},
  };
  // Object keys come out sorted by byte value at every depth, so "B" precedes "a" and "b". Numbers
  // go through a double: 18446744073709551615 becomes 1.8446744073709552e+19.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_form(Json::parse(c.json)), c.shown) << c.json;
  }
}

}  // namespace
}  // namespace lumivar::shell
