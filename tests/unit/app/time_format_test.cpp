// Duration text and local timestamp helpers used by the log writers.
#include "app/time_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "support/scoped_time_zone.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2024-12-24 08:11:08.123 UTC.
const auto kInstant = std::chrono::system_clock::time_point(1735027868s + 123ms);

// Compares three text helpers with fixed strings. Durations run through a table, while the two
// timestamp helpers format instants in the process time zone. A ScopedTimeZone therefore has to be
// alive before either of those is called, or the expected text would vary with the machine.
TEST(FormatGoDuration, MatchesGoDurationString) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Below one second the largest fitting unit is used, so 1500ns is 1.5µs. From one second up,
  // zero units after the first are kept: 60s is 1m0s. The smallest int64 has no positive
  // counterpart, so plain negation would overflow on the last row.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2100ms, "2.1s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 59min + 59s, "100h59m59s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_go_duration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(FormatGoDuration, MicroSignIsU00B5) {
  // The Greek mu (U+03BC) looks the same; Go writes the micro sign.
  EXPECT_EQ(format_go_duration(2us), "2\xC2\xB5s");
}

TEST(RequestLogPrefix, LocalSecondsWithTrailingSpace) {
  // POSIX zone strings count westward: "UTC-8" is eight hours east of UTC.
  const test::ScopedTimeZone tz("UTC-8");
  EXPECT_EQ(request_log_prefix(kInstant), "2024/12/24 16:11:08 ");
  // Milliseconds are cut, not rounded.
  EXPECT_EQ(request_log_prefix(kInstant + 876ms), "2024/12/24 16:11:08 ");
}

TEST(RequestLogPrefix, BeforeTheEpoch) {
  const test::ScopedTimeZone tz("UTC0");
  // Cutting toward zero instead of flooring would print 1970/01/01 00:00:00.
  EXPECT_EQ(request_log_prefix(std::chrono::system_clock::time_point(-1ms)),
            "1969/12/31 23:59:59 ");
}

TEST(FormatLogTimestamp, OffsetsAndMilliseconds) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  // The printed offset has the opposite sign of the zone string. UTC+10 also moves the date back
  // to the 23rd, and .123 plus 876999us is .999999, cut to .999.
  const Case cases[] = {
      {"UTC0", kInstant, "2024/12/24 08:11:08.123 +0000"},
      {"UTC-8", kInstant, "2024/12/24 16:11:08.123 +0800"},
      {"IST-5:30", kInstant, "2024/12/24 13:41:08.123 +0530"},
      {"NST+3:30", kInstant, "2024/12/24 04:41:08.123 -0330"},
      {"UTC+10", kInstant, "2024/12/23 22:11:08.123 -1000"},
      {"UTC0", kInstant + 876999us, "2024/12/24 08:11:08.999 +0000"},
      {"UTC0", std::chrono::system_clock::time_point(-1ms), "1969/12/31 23:59:59.999 +0000"},
      {"UTC0", std::chrono::system_clock::time_point(0s), "1970/01/01 00:00:00.000 +0000"},
  };
  for (const auto& c : cases) {
    const test::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(format_log_timestamp(c.t), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace lumivar
