// The process-wide levelled logger: key=value lines on standard error.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace lumivar::log {

enum class Level { fatal, error, warning, info, debug, trace };

// One key/value pair attached to a log line. Values that are not text are rendered as their
// plain text form (numbers in decimal, booleans as true/false, errors as their message).
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  // This clang-format cannot lay out requires-clauses.
  // clang-format off
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  // clang-format on
  Field(std::string_view k, const std::error_code& ec) : key(k), value(ec.message()) {}
};

using Fields = std::initializer_list<Field>;

// Writes one line at `level`. Lines below the threshold (trace) are dropped; a fatal line ends
// the process as fatal() does. Thread-safe: each line is written whole.
void write(Level level, std::string_view msg, Fields fields = {},
           std::source_location where = std::source_location::current());

inline void error(std::string_view msg, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::error, msg, fields, where);
}
inline void warning(std::string_view msg, Fields fields = {},
                    std::source_location where = std::source_location::current()) {
  write(Level::warning, msg, fields, where);
}
inline void info(std::string_view msg, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  write(Level::info, msg, fields, where);
}
inline void debug(std::string_view msg, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::debug, msg, fields, where);
}

// Writes one line at level fatal and ends the process with status 1.
[[noreturn]] void fatal(std::string_view msg, Fields fields = {},
                        std::source_location where = std::source_location::current());

// Redirects the logger's output (standard error by default; nullptr restores it); for tests.
// The stream must outlive its use by the logger.
void set_output(std::ostream* out);

// The value quoting rule of the line format: bare when non-empty and made only of ASCII
// letters, digits and - . / @ ^ _ +; otherwise quoted with escapes; empty as "".
std::string quote_value(std::string_view value);

// Formats a whole line (without writing it), stamped with the current local time.
std::string format_line(Level level, std::string_view msg, Fields fields,
                        std::source_location where);

// Formats a whole line stamped with `now` (shown in local time).
std::string format_line(Level level, std::string_view msg, Fields fields,
                        std::source_location where, std::chrono::system_clock::time_point now);

// The level's name as written in lines: fatal, error, warning, info, debug, trace.
std::string_view level_name(Level level);

// Always-quoted form of a text, as Go's strconv.Quote writes it: backslash escapes for the
// double quote, the backslash, non-printable characters and invalid UTF-8; printable non-ASCII
// is kept as is.
std::string quoted(std::string_view text);

// The readable qualified name of a function from the compiler's signature text, e.g.
// "int lumivar::server::Server::listen(int) const" gives "lumivar::server::Server::listen";
// a lambda inside it gives "lumivar::server::Server::listen::<lambda>".
std::string function_display_name(std::string_view signature);

// The source path as shown in lines: relative to the source tree (e.g. "server/server.cpp")
// when the file lies in it, otherwise unchanged.
std::string source_file_display(std::string_view path);

}  // namespace lumivar::log
