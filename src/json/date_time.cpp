// The date-time of JSON records: RFC 3339 reading and writing.
#include "json/date_time.h"

#include <ctime>
#include <optional>

namespace lumivar::json {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ. For -1 and 86400, truncation gives 0 and this gives -1, which puts the
// last second before 1970 in day -1 instead of day 0. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

// The decimal number in `text[pos, pos + width)`, or nothing when a byte is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // The bound is tested before any byte is read. Signs and spaces count as non-digits, so "+5" is
  // refused.
  if (pos + width > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Pads with zeros on the left. A value already wider than `width` is written whole, not cut.
void append_padded(std::string& out, int value, int width) {
  std::string digits_text = std::to_string(value);
  if (static_cast<int>(digits_text.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits_text.size(), '0');
  }
  out += digits_text;
}

}  // namespace

DateTime DateTime::from_unix(std::int64_t unix_seconds, std::int32_t nanosecond,
                             std::int32_t offset_seconds) {
  DateTime t;
  // Carry a nanosecond count outside 0..999999999 into the seconds.
  const std::int64_t carry = floor_div(nanosecond, 1'000'000'000);
  // Flooring keeps nanosecond_ in 0..999999999 for negative counts too: -1 gives carry -1 and
  // 999999999 nanoseconds. unix_millis(), rfc3339() and the comparisons depend on that range.
  t.unix_seconds_ = unix_seconds + carry;
  t.nanosecond_ = static_cast<std::int32_t>(nanosecond - carry * 1'000'000'000);
  t.offset_seconds_ = offset_seconds;
  return t;
}

Result<DateTime> DateTime::from_civil(const Civil& c, std::int32_t offset_seconds) {
  const std::chrono::year_month_day date{std::chrono::year(c.year),
                                         std::chrono::month(static_cast<unsigned>(c.month)),
                                         std::chrono::day(static_cast<unsigned>(c.day))};
  // The year needs its own test because chrono also accepts negative and five-digit years, which
  // the four-digit text form cannot hold. date.ok() knows month lengths and leap years: 2024-02-29
  // passes, 2023-02-29 fails.
  if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 || !date.ok()) {
    return make_error("date out of range");
  }
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 ||
      c.nanosecond < 0 || c.nanosecond > 999'999'999) {
    return make_error("time of day out of range");
  }
  const std::int64_t local_seconds =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * kSecondsPerDay +
      std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 + c.second;
  // Local time is UTC plus the offset, so the offset is subtracted here and added back in civil().
  // 1970-01-02T01:00:00 at +3600 is 90000 local seconds, stored as 86400.
  return from_unix(local_seconds - offset_seconds, c.nanosecond, offset_seconds);
}

std::int32_t DateTime::local_offset_at(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The result includes daylight saving time in force at that instant. If the conversion fails,
  // the offset falls back to 0, which is UTC.
  if (localtime_r(&t, &local) == nullptr) {
    return 0;
  }
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

DateTime DateTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return from_unix(seconds.count(), static_cast<std::int32_t>(nanos.count()),
                   local_offset_at(seconds.count()));
}

Result<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  auto invalid = [&] { return make_error("invalid RFC 3339 date-time"); };
  // 2006-01-02T15:04:05 is the fixed-width head.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return invalid();
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return invalid();
  }
  std::size_t pos = 19;
  std::int32_t nanosecond = 0;
  if (text[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end == pos + 1) {
      return invalid();
    }
    // Nine digits are nanoseconds; further digits are below what we keep.
    for (std::size_t i = pos + 1; i < pos + 10; ++i) {
      nanosecond = nanosecond * 10 + (i < end ? text[i] - '0' : 0);
    }
    pos = end;
  }
  std::int32_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return invalid();
    }
    const auto zone_hour = digits(zone, 1, 2);
    const auto zone_minute = digits(zone, 4, 2);
    if (!zone_hour || !zone_minute || *zone_hour > 23 || *zone_minute > 59) {
      return invalid();
    }
    // "+05:30" gives 19800 and "-08:00" gives -28800. "-00:00" gives 0, so it is written back as
    // "Z".
    offset = (*zone_hour * 60 + *zone_minute) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  // Month 13, day 31 in April or second 60 get past the digit checks and fail here; the caller
  // sees the same error text as for malformed input.
  auto result = from_civil(Civil{*year, *month, *day, *hour, *minute, *second, nanosecond}, offset);
  if (!result) {
    return invalid();
  }
  return result;
}

DateTime::Civil DateTime::civil() const {
  const std::int64_t local = unix_seconds_ + offset_seconds_;
  // Flooring keeps second_of_day in 0..86399 before 1970 as well: local -1 is day -1, second
  // 86399, or 1969-12-31T23:59:59.
  const std::int64_t day_number = floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - day_number * kSecondsPerDay;
  const std::chrono::year_month_day date{sys_days(days(day_number))};
  Civil c;
  c.year = static_cast<int>(date.year());
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(second_of_day / 3600);
  c.minute = static_cast<int>(second_of_day / 60 % 60);
  c.second = static_cast<int>(second_of_day % 60);
  c.nanosecond = nanosecond_;
  return c;
}

std::string DateTime::rfc3339() const {
  const Civil c = civil();
  std::string out;
  // 35 is the longest form with a four-digit year: 19 for the head, 10 for the point and nine
  // digits, 6 for the offset.
  out.reserve(35);
  append_padded(out, c.year, 4);
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  if (c.nanosecond != 0) {
    std::string fraction;
    append_padded(fraction, c.nanosecond, 9);
    // Padding to nine digits must come first, since leading zeros carry the scale: 5000000 becomes
    // "005000000", then "005".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out += fraction;
  }
  if (offset_seconds_ == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before dividing, so both parts are non-negative: -19800 gives 330
    // minutes, written "-05:30".
    const int minutes = (offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_) / 60;
    out.push_back(offset_seconds_ < 0 ? '-' : '+');
    append_padded(out, minutes / 60, 2);
    out.push_back(':');
    append_padded(out, minutes % 60, 2);
  }
  return out;
}

std::int64_t DateTime::unix_millis() const {
  // Since nanosecond_ is never negative, adding its truncated milliseconds rounds down: -1 second
  // with 999000000 nanoseconds gives -1000 + 999 = -1.
  return unix_seconds_ * 1000 + nanosecond_ / 1'000'000;
}

DateTime DateTime::with_offset(std::int32_t offset_seconds) const {
  return from_unix(unix_seconds_, nanosecond_, offset_seconds);
}

}  // namespace lumivar::json
