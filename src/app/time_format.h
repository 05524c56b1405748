// Time texts shared by the log writers: Go-style durations and local date/time stamps.
#pragma once

#include <chrono>
#include <string>

namespace lumivar {

// The short duration form of Go's time.Duration.String: "0s", "850ns", "1.5µs" (micro sign
// U+00B5), "1.5ms", "2.1s", "1m30s", "1h2m3.5s"; fractions lose their trailing zeros.
std::string format_go_duration(std::chrono::nanoseconds d);

// "2024/12/24 16:11:08 " in local time, with the trailing space: the prefix of request log lines.
std::string request_log_prefix(std::chrono::system_clock::time_point t);

// "2024/12/24 16:11:08.123 +0800": local time, milliseconds truncated, UTC offset as a sign and
// four digits. The timestamp of every log line.
std::string format_log_timestamp(std::chrono::system_clock::time_point t);

}  // namespace lumivar
