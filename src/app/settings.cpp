// Whole-number settings from the environment.
#include "app/settings.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace lumivar {

Result<std::uint64_t> NumberSetting(const EnvLookup& lookup, const char* name,
                                    std::uint64_t fallback, std::uint64_t minimum) {
  const char* raw = lookup(name);
  const std::string_view text = raw != nullptr ? raw : "";
  // The fallback is returned as given, without being checked against `minimum`.
  if (text.empty()) {
    return fallback;
  }
  std::uint64_t value = 0;
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Signs, spaces and suffixes fail the digit test, a number beyond 64 bits sets `ec`, and with a
  // minimum of 1 the text "0" fails the last comparison. All of them get the same message.
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value < minimum) {
    return make_error(std::string(name) + " must be a whole number from " +
                      std::to_string(minimum) + " up, not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace lumivar
