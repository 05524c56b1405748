// The command line: the nine single-letter options and their Go flag-style parser.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

struct Options {
  bool d = false;         // enable debug mode
  bool k = false;         // force kiosk mode
  bool r = true;          // set window resizeable
  bool t = false;         // set window always on top
  std::int64_t w = 1280;  // set window width
  std::int64_t h = 1024;  // set window height
  bool v = false;         // enable verbose logging
  bool b = false;         // backend mode
  bool f = false;         // frameless fullscreen mode
};

// What parsing decided. Either the options (and the arguments after them, which the program
// ignores), or that the process ends with `exit_status` after `text` goes to standard error.
struct ParseOutcome {
  std::optional<Options> options;
  std::vector<std::string> rest;
  int exit_status = 0;  // 0 after help, 2 after a complaint; unused when options is set
  std::string text;
};

// Parses the arguments after the program name.
ParseOutcome parse_options(std::span<const std::string_view> args);

// The listing printed for help and after a complaint, ending with a newline.
std::string usage_text();

// Parses argv; on help or a complaint prints the text to standard error and ends the process
// with its status.
Options parse_command_line(int argc, const char* const* argv);

}  // namespace lumivar
