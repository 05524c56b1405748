// The log line's value quoting: a bare value is made only of the safe characters, anything
// else comes out double-quoted, and no raw line break ever reaches a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/logger.h"

using namespace lumivar;

namespace {

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-./@^_+").find(c) != std::string_view::npos;
}

bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string value = log::quote_value(input);
  bool all_safe = !input.empty();
  for (char c : input) {
    all_safe = all_safe && safe(c);
  }
  if (all_safe ? value != input
               : (value.size() < 2 || value.front() != '"' || value.back() != '"')) {
    std::abort();
  }
  const std::string always = log::quoted(input);
  if (always.size() < 2 || always.front() != '"' || always.back() != '"' || has_line_break(value) ||
      has_line_break(always)) {
    std::abort();
  }
  return 0;
}
