// Readers for the two kinds of lines the app writes: logger lines on standard error
// (time=... level=... msg=... func=... file=... fields) and request-log lines on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::test {

struct LogLine {
  // key and unquoted value, in line order
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> get(std::string_view key) const;
};

// Splits a logger line into its pairs; nothing when it is not a sequence of key=value pairs
// with bare or double-quoted values separated by single spaces.
std::optional<LogLine> parse_log_line(std::string_view line);

// Checks the whole layout of a logger line: the pair order (time, level, msg when present, func,
// file, then the fields sorted by key), the time form "YYYY/MM/DD hh:mm:ss.mmm +hhmm", a known
// level name, file ending in ":<line>", and values quoted exactly when they must be.
::testing::AssertionResult is_logger_line(std::string_view line);

// Escapes `text` for use as a literal inside a std::regex.
std::string regex_escape(std::string_view text);

// A request-log line: `YYYY/MM/DD hh:mm:ss "<method> <url> <proto>" from <client> - <status>
// <bytes>B in <duration>`. `client_port` 0 accepts any port of 127.0.0.1; `bytes` -1 any count.
std::regex request_log_pattern(std::string_view method, std::string_view url,
                               std::string_view proto = "HTTP/1.1", std::uint16_t client_port = 0,
                               int status = 200, long long bytes = -1);

}  // namespace lumivar::test
