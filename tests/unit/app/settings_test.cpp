// Whole-number settings from the environment.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivar {
namespace {

TEST(NumberSetting, DecimalDigitsFromTheFloorUpElseAnErrorNamingTheSetting) {
  struct Case {
    const char* value;     // nullptr: unset
    std::string expected;  // the number, or the error
  };
  // Unset and empty both give the default of 7, while 2, the floor itself, is accepted.
  // 18446744073709551615 is the largest unsigned 64-bit number, and one more is refused instead of
  // wrapping to 0. Signs, spaces, suffixes and exponents are errors as well.
  const std::vector<Case> cases = {
      {nullptr, "7"},
      {"", "7"},
      {"2", "2"},
      {"18446744073709551615", "18446744073709551615"},
      {"1", "LUMIVAR_X must be a whole number from 2 up, not \"1\""},
      {"18446744073709551616",
       "LUMIVAR_X must be a whole number from 2 up, not \"18446744073709551616\""},
      {"-3", "LUMIVAR_X must be a whole number from 2 up, not \"-3\""},
      {"+3", "LUMIVAR_X must be a whole number from 2 up, not \"+3\""},
      {" 3", "LUMIVAR_X must be a whole number from 2 up, not \" 3\""},
      {"3k", "LUMIVAR_X must be a whole number from 2 up, not \"3k\""},
      {"1e3", "LUMIVAR_X must be a whole number from 2 up, not \"1e3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // The reader answers only for LUMIVAR_X, so a lookup under another name would yield the
    // default and fail the other cases.
    auto got = NumberSetting(
        [&](const char* name) { return std::string(name) == "LUMIVAR_X" ? c.value : nullptr; },
        "LUMIVAR_X", 7, 2);
    // Number and error are both turned into text, so one column can hold either outcome.
    EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.expected);
  }
}

}  // namespace
}  // namespace lumivar
