// Go-compatible duration text and local timestamps for the log writers.
// No library formats exactly like Go's time package, so this is hand-written.
#include "app/time_format.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace lumivar {
namespace {

// Writes the fraction v/10^prec into the tail of the buffer without trailing zeros (and without
// the point when the fraction is zero); returns v/10^prec.
std::uint64_t put_fraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      rev.push_back(static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  if (print) {
    rev.push_back('.');
  }
  return v;
}

void put_int(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
}

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  auto secs = ms / 1000;
  auto rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  LocalTime out;
  const auto tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &out.tm);
  out.millis = static_cast<int>(rem);
  return out;
}

}  // namespace

std::string format_go_duration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000;
  constexpr std::uint64_t kMilli = 1000 * kMicro;
  constexpr std::uint64_t kSecond = 1000 * kMilli;

  // Built back to front like Go's own formatter; unsigned negation keeps the minimum value whole.
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) {
    u = 0 - u;
  }

  std::string rev;
  if (u < kSecond) {
    rev.push_back('s');
    int prec = 0;
    if (u == 0) {
      return "0s";
    }
    if (u < kMicro) {
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = put_fraction(rev, u, prec);
    put_int(rev, u);
  } else {
    rev.push_back('s');
    u = put_fraction(rev, u, 9);
    put_int(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      put_int(rev, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        rev.push_back('h');
        put_int(rev, u);
      }
    }
  }
  if (neg) {
    rev.push_back('-');
  }
  return {rev.rbegin(), rev.rend()};
}

std::string request_log_prefix(std::chrono::system_clock::time_point t) {
  const LocalTime lt = local_time(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return buf;
}

std::string format_log_timestamp(std::chrono::system_clock::time_point t) {
  const LocalTime lt = local_time(t);
  const long offset_minutes = lt.tm.tm_gmtoff / 60;
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02ld%02ld",
                lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                lt.tm.tm_sec, lt.millis, sign, abs_minutes / 60, abs_minutes % 60);
  return buf;
}

}  // namespace lumivar
