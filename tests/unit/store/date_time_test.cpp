// Date-time texts of hmi.db columns: the written form and every form that is read.
#include "store/date_time.h"

#include <gtest/gtest.h>

namespace lumivar::store {
namespace {

// Offsets are given in minutes and handed on in seconds: 480 becomes 28800 for +08:00, and -330
// becomes -19800 for -05:30.
DateTime at(int year, int month, int day, int hour, int minute, int second, int nanos,
            int offset_minutes) {
  auto value =
      DateTime::from_civil({year, month, day, hour, minute, second, nanos}, offset_minutes * 60);
  // ASSERT_TRUE needs a function returning void, so a bad date is recorded as a failure here and
  // the zero time is returned in its place.
  EXPECT_TRUE(value.ok()) << value.error();
  return value.ok() ? *value : DateTime{};
}

TEST(StoredDateTime, WritesWallTimeFractionAndOffset) {
  // The fraction loses its trailing zeros and vanishes when it is zero: 500000000 ns gives .5,
  // 120000000 gives .12, while 1 needs all nine digits. The offset is written even when it is
  // zero.
  const std::pair<DateTime, const char*> cases[] = {
      {at(2025, 1, 7, 9, 15, 2, 500000000, 480), "2025-01-07 09:15:02.5+08:00"},
      {at(2025, 1, 7, 9, 15, 2, 0, 480), "2025-01-07 09:15:02+08:00"},
      {at(2025, 1, 7, 9, 15, 2, 123456789, 0), "2025-01-07 09:15:02.123456789+00:00"},
      {at(2025, 1, 7, 9, 15, 2, 1, 0), "2025-01-07 09:15:02.000000001+00:00"},
      {at(2025, 1, 7, 9, 15, 2, 120000000, -330), "2025-01-07 09:15:02.12-05:30"},
      {at(1999, 12, 31, 23, 59, 59, 0, 825), "1999-12-31 23:59:59+13:45"},
      {DateTime{}, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_stored(value), text);
    auto parsed = parse_stored(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(StoredDateTime, ReadsEveryAcceptedVariant) {
  // Parts that are left out count as zero: no offset means +00:00, no seconds means :00, and a
  // date alone means midnight. Fraction digits are read by place, so .0100 is 10000000 ns.
  const std::pair<const char*, DateTime> cases[] = {
      {"2025-01-07 09:15:02.5+08:00", at(2025, 1, 7, 9, 15, 2, 500000000, 480)},
      {"2025-01-07T09:15:02.5+08:00", at(2025, 1, 7, 9, 15, 2, 500000000, 480)},
      {"2025-01-07 09:15:02.5", at(2025, 1, 7, 9, 15, 2, 500000000, 0)},
      {"2025-01-07T09:15:02.5", at(2025, 1, 7, 9, 15, 2, 500000000, 0)},
      {"2025-01-07 09:15:02+08:00", at(2025, 1, 7, 9, 15, 2, 0, 480)},
      {"2025-01-07 09:15:02", at(2025, 1, 7, 9, 15, 2, 0, 0)},
      {"2025-01-07T09:15:02", at(2025, 1, 7, 9, 15, 2, 0, 0)},
      {"2025-01-07 09:15", at(2025, 1, 7, 9, 15, 0, 0, 0)},
      {"2025-01-07T09:15", at(2025, 1, 7, 9, 15, 0, 0, 0)},
      {"2025-01-07 09:15-03:00", at(2025, 1, 7, 9, 15, 0, 0, -180)},
      {"2025-01-07", at(2025, 1, 7, 0, 0, 0, 0, 0)},
      {"2024-02-29 00:00:00.000000000-05:30", at(2024, 2, 29, 0, 0, 0, 0, -330)},
      {"2000-02-29 12:00:00.0100+00:00", at(2000, 2, 29, 12, 0, 0, 10000000, 0)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_stored(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
    // Checked separately, so the offset is compared whatever == takes into account.
    EXPECT_EQ(parsed->offset_seconds(), expected.offset_seconds()) << text;
  }
}

TEST(StoredDateTime, RefusesMalformedText) {
  // Each text is close to an accepted one: 1900 is no leap year although 2000 is, ten fraction
  // digits are one too many, and an offset needs its colon and its minutes. Spaces around the text
  // are not trimmed.
  const char* cases[] = {
      "",
      "2025-1-7",
      "2025/01/07",
      " 2025-01-07",
      "2025-01-07 ",
      "2025-01-07Z",
      "2025-01-07 09:15:02Z",  // UTC is written +00:00 and only that is read
      "2025-01-07 9:15",
      "2025-01-07 09",
      "2025-01-07_09:15",
      "2025-00-07",
      "2025-13-01",
      "2023-02-29",
      "1900-02-29",
      "2025-04-31",
      "2025-01-07 24:00",
      "2025-01-07 09:60",
      "2025-01-07 09:15:60",
      "2025-01-07 09:15:02.",
      "2025-01-07 09:15:02.1234567890",
      "2025-01-07 09:15:02+0800",
      "2025-01-07 09:15:02+08",
      "2025-01-07 09:15:02+24:00",
      "2025-01-07 09:15:02+08:00 ",
      "2025-01-07 09:15:02 +08:00",
      "20250-01-07",
  };
  for (const char* text : cases) {
    auto parsed = parse_stored(text);
    // The quotes make leading and trailing spaces visible in a failure message.
    EXPECT_FALSE(parsed.ok()) << '"' << text << '"';
    if (!parsed.ok()) {
      // The error must quote the refused text, so that a bad column value can be found from the
      // message.
      EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
    }
  }
}

TEST(StoredDateTime, CurrentTimeSurvivesItsStoredForm) {
  const DateTime now = DateTime::now();
  auto parsed = parse_stored(format_stored(now));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Compares the moment, which is what the stored text has to preserve.
  EXPECT_TRUE(parsed->same_instant(now)) << format_stored(now);
  // The zero time would survive the round trip too, so this proves that the clock was really read.
  EXPECT_FALSE(now.is_zero());
}

}  // namespace
}  // namespace lumivar::store
