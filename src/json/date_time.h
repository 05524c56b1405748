// The date-time of JSON records: a point in time together with the zone offset it was given in,
// read and written as RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::json {

class DateTime {
 public:
  // Calendar fields as seen in the value's own zone offset.
  struct Civil {
    int year = 1;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nanosecond = 0;
  };

  // The zero date-time, 0001-01-01T00:00:00Z.
  DateTime() = default;

  // The instant `unix_seconds` + `nanosecond` (0 to 999999999) after 1970-01-01T00:00:00Z,
  // shown in the zone `offset_seconds` east of UTC.
  static DateTime from_unix(std::int64_t unix_seconds, std::int32_t nanosecond = 0,
                            std::int32_t offset_seconds = 0);
  // Calendar fields in the zone `offset_seconds` east of UTC; fails for fields out of range
  // (year 0 to 9999, a day that the month lacks, second 60, ...).
  static Result<DateTime> from_civil(const Civil& civil, std::int32_t offset_seconds);
  // The current time in the local time zone.
  static DateTime now();
  // The offset of the local time zone from UTC at the given instant, in seconds.
  static std::int32_t local_offset_at(std::int64_t unix_seconds);

  // Reads the strict RFC 3339 form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM): upper-case
  // "T" and "Z", two-digit fields, a fraction of one or more digits (digits past the ninth are
  // dropped), offsets below 24 hours.
  static Result<DateTime> parse_rfc3339(std::string_view text);
  // Writes the RFC 3339 form: the fraction only when not zero, with up to nine digits and no
  // trailing zeros; "Z" for a zero offset, else +HH:MM or -HH:MM.
  std::string rfc3339() const;

  Civil civil() const;
  std::int64_t unix_seconds() const { return unix_seconds_; }
  std::int32_t nanosecond() const { return nanosecond_; }
  std::int32_t offset_seconds() const { return offset_seconds_; }
  // Milliseconds since 1970-01-01T00:00:00Z, rounded toward negative infinity.
  std::int64_t unix_millis() const;
  // The same instant shown in another zone.
  DateTime with_offset(std::int32_t offset_seconds) const;

  bool is_zero() const { return unix_seconds_ == kZeroSeconds && nanosecond_ == 0; }
  bool same_instant(const DateTime& other) const {
    return unix_seconds_ == other.unix_seconds_ && nanosecond_ == other.nanosecond_;
  }
  // Equal as written: the same instant in the same zone offset.
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  // 0001-01-01T00:00:00Z in seconds since 1970.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t unix_seconds_ = kZeroSeconds;
  std::int32_t nanosecond_ = 0;
  std::int32_t offset_seconds_ = 0;
};

}  // namespace lumivar::json
