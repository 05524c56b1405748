// Formatting and reading of the date-time texts stored in hmi.db.
#include "store/date_time.h"

#include <cstdio>
#include <optional>

namespace lumivar::store {
namespace {

// Turns date-time values into column text and back. Reading sends one Cursor through the date,
// time and offset readers in turn, each of which gives up at the first unexpected character or
// out-of-range number and leaves its parts in a Fields. A value is built from the Fields only when
// the text has been used up to its end. Writing takes the wall time and the offset from the value
// itself.
bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table unchecked. February of 2000 has 29 days, of
// 1900 only 28.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads the text left to right; every step either consumes what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  std::optional<char> peek() const {
    return done() ? std::nullopt : std::optional<char>(text_[pos_]);
  }

  // On a mismatch the position stays, so a caller can try one character after another. At the end
  // peek() is empty, which equals no character, so this gives false.
  bool take(char c) {
    if (peek() != c) {
      return false;
    }
    ++pos_;
    return true;
  }

  // Exactly `count` decimal digits.
  std::optional<int> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const auto c = peek();
      if (!c || *c < '0' || *c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (*c - '0');
      ++pos_;
    }
    return value;
  }

  // One to nine digits of a decimal fraction, as nanoseconds.
  std::optional<int> fraction() {
    int value = 0;
    int count = 0;
    for (auto c = peek(); c && *c >= '0' && *c <= '9'; c = peek()) {
      // Nine digits are at most 999999999, which fits an int. A tenth is refused, not rounded
      // away.
      if (++count > 9) {
        return std::nullopt;
      }
      value = value * 10 + (*c - '0');
      ++pos_;
    }
    if (count == 0) {
      return std::nullopt;
    }
    // Scales to nanoseconds by the digits read: ".5" gives 5 with count 1, and eight more tens
    // make 500000000.
    for (; count < 9; ++count) {
      value *= 10;
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  DateTime::Civil civil;
  int offset_minutes = 0;
};

bool read_date(Cursor& in, Fields& out) {
  const auto year = in.digits(4);
  if (!year || !in.take('-')) {
    return false;
  }
  const auto month = in.digits(2);
  if (!month || !in.take('-')) {
    return false;
  }
  const auto day = in.digits(2);
  // The month is tested before days_in_month uses it as an index, so the order of these tests
  // matters.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return false;
  }
  out.civil.year = *year;
  out.civil.month = *month;
  out.civil.day = *day;
  return true;
}

// HH:MM, then optionally :SS with an optional .fraction.
bool read_time(Cursor& in, Fields& out) {
  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.take(':')) {
    return false;
  }
  const auto minute = in.digits(2);
  if (!minute || *minute > 59) {
    return false;
  }
  out.civil.hour = *hour;
  out.civil.minute = *minute;
  // Without a second colon the time ends here, and what follows is left for read_offset.
  if (!in.take(':')) {
    return true;
  }
  const auto second = in.digits(2);
  if (!second || *second > 59) {
    return false;
  }
  out.civil.second = *second;
  if (in.take('.')) {
    const auto nanos = in.fraction();
    if (!nanos) {
      return false;
    }
    out.civil.nanosecond = *nanos;
  }
  return true;
}

// +HH:MM or -HH:MM.
bool read_offset(Cursor& in, Fields& out) {
  int sign = 1;
  if (in.take('-')) {
    sign = -1;
  } else if (!in.take('+')) {
    return false;
  }
  const auto hours = in.digits(2);
  if (!hours || *hours > 23 || !in.take(':')) {
    return false;
  }
  const auto minutes = in.digits(2);
  if (!minutes || *minutes > 59) {
    return false;
  }
  // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
  out.offset_minutes = sign * (*hours * 60 + *minutes);
  return true;
}

bool read_stored(std::string_view text, Fields& out) {
  Cursor in(text);
  if (!read_date(in, out)) {
    return false;
  }
  if (in.done()) {
    return true;
  }
  if (!in.take(' ') && !in.take('T')) {
    return false;
  }
  if (!read_time(in, out)) {
    return false;
  }
  if (!in.done() && !read_offset(in, out)) {
    return false;
  }
  return in.done();
}

}  // namespace

std::string format_stored(const DateTime& value) {
  const DateTime::Civil civil = value.civil();
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", civil.year,
                             civil.month, civil.day, civil.hour, civil.minute, civil.second);
  std::string text(buffer, static_cast<std::size_t>(length));
  if (civil.nanosecond != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%09d", static_cast<int>(civil.nanosecond));
    std::string fraction(buffer, static_cast<std::size_t>(length));
    // Needs no test for empty text: the nanoseconds are not zero, so some other digit stops the
    // loop. 500000000 becomes ".5".
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    text += fraction;
  }
  // Division truncates towards zero, so an offset of -30 seconds becomes 0 and is written
  // "+00:00".
  const int offset_minutes = value.offset_seconds() / 60;
  // The sign is split off first, since / and % of a negative number would each carry it: -210 is
  // written as "-", 210 / 60 = 3 and 210 % 60 = 30.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
  text.append(buffer, static_cast<std::size_t>(length));
  return text;
}

Result<DateTime> parse_stored(std::string_view text) {
  Fields fields;
  if (!read_stored(text, fields)) {
    return make_error("invalid date-time \"" + std::string(text) + "\"");
  }
  return DateTime::from_civil(fields.civil, fields.offset_minutes * 60);
}

}  // namespace lumivar::store
