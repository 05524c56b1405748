// Date-times: strict RFC 3339 reading, the written form, and calendar arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "json/date_time.h"

namespace lumivar::json {
namespace {

// The zero value is the first second of year 1, not the Unix epoch. Unix second 0 is therefore an
// ordinary date, and code that tests for "unset" must use is_zero() rather than compare the
// seconds with 0.
TEST(DateTime, ZeroValue) {
  DateTime zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.civil().year, 1);
  EXPECT_FALSE(DateTime::from_unix(0).is_zero());
}

TEST(DateTime, ReadsAndWritesRfc3339) {
  struct Case {
    const char* text;
    const char* written;  // the form written back
    std::int64_t unix_seconds;
    std::int32_t nanosecond;
    std::int32_t offset;
  };
  // Offsets move the instant, not just the text: 09:15:02+08:00 is 01:15:02Z, second 1736212502,
  // and 09:15:02-05:30 is 14:45:02Z, second 1736261102. Fractions are cut after nine digits and
  // lose trailing zeros when written, and +00:00 comes back as Z. Before 1970 the seconds round
  // down while nanoseconds stay positive, so a tenth of a second before the epoch is -1 with
  // 900000000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-12-24T08:11:08Z", "2024-12-24T08:11:08Z", 1735027868, 0, 0},
      {"2024-12-24T08:11:08.123456Z", "2024-12-24T08:11:08.123456Z", 1735027868, 123456000, 0},
      {"2025-01-07T09:15:02.500+08:00", "2025-01-07T09:15:02.5+08:00", 1736212502, 500000000,
       8 * 3600},
      {"2025-01-07T09:15:02.1234567891234-05:30", "2025-01-07T09:15:02.123456789-05:30", 1736261102,
       123456789, -(5 * 3600 + 30 * 60)},
      {"2025-01-07T09:15:02+00:00", "2025-01-07T09:15:02Z", 1736241302, 0, 0},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z", 1709251199, 1, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1, 900000000, 0},
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanosecond(), c.nanosecond) << c.text;
    EXPECT_EQ(t->offset_seconds(), c.offset) << c.text;
    EXPECT_EQ(t->rfc3339(), c.written) << c.text;
  }
}

TEST(DateTime, RefusesOtherForms) {
  const char* cases[] = {
      "",
      "2024-12-24",
      "2024-12-24 08:11:08Z",
      "2024-12-24t08:11:08Z",
      "2024-12-24T08:11:08z",
      "2024-12-24T08:11:08",
      "2024-12-24T8:11:08Z",
      "2024-12-24T08:11:08.Z",
      "2024-12-24T08:11:08,5Z",
      "2024-12-24T08:11:08+0800",
      "2024-12-24T08:11:08+24:00",
      "2024-12-24T08:11:08+08:60",
      "2024-13-24T08:11:08Z",
      "2023-02-29T08:11:08Z",
      "2024-12-24T24:00:00Z",
      "2024-12-24T23:59:60Z",
      "+2024-12-24T08:11:08Z",
      "2024-12-24T08:11:08Z ",
  };
  for (const char* text : cases) {
    auto t = DateTime::parse_rfc3339(text);
    ASSERT_FALSE(t.ok()) << text;
    // Syntax errors and impossible dates share one text, so a caller cannot tell a missing zone
    // from 29 February 2023.
    EXPECT_EQ(t.error(), "invalid RFC 3339 date-time");
  }
}

TEST(DateTime, CivilFieldsAndOffsets) {
  // The fields are wall time at the given offset, so eight hours are taken off to reach UTC.
  auto t = DateTime::from_civil({2025, 1, 7, 9, 15, 2, 500000000}, 8 * 3600);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_millis(), 1736212502500);
  const DateTime utc = t->with_offset(0);
  EXPECT_EQ(utc.rfc3339(), "2025-01-07T01:15:02.5Z");
  EXPECT_TRUE(utc.same_instant(*t));
  // Equality includes the offset; same_instant() is the comparison that ignores it.
  EXPECT_NE(utc, *t);
  const auto civil = utc.civil();
  EXPECT_EQ(civil.day, 7);
  EXPECT_EQ(civil.hour, 1);
  // The nanoseconds are added to a negative second: -1 s plus 0.5 s gives -500 ms.
  EXPECT_EQ(DateTime::from_unix(-1, 500000000).unix_millis(), -500);
  EXPECT_FALSE(DateTime::from_civil({2025, 2, 29, 0, 0, 0, 0}, 0).ok());
}

TEST(DateTime, NowCarriesTheLocalOffset) {
  const DateTime now = DateTime::now();
  // The offset is looked up for the second now() returned, so a clock change between the two calls
  // cannot upset the comparison.
  EXPECT_EQ(now.offset_seconds(), DateTime::local_offset_at(now.unix_seconds()));
  auto again = DateTime::parse_rfc3339(now.rfc3339());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, now);
}

}  // namespace
}  // namespace lumivar::json
