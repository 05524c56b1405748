// The bridge's settings from the environment.
#include "bridge/settings.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace lumivar::bridge {

namespace {

// The value of `name` when set: a decimal whole number from `low` to `high`.
Result<std::optional<std::uint64_t>> whole_number(const SettingLookup& lookup, const char* name,
                                                  std::uint64_t low, std::uint64_t high) {
  // The lookup's null and an empty text both come back as a success holding no number, so the
  // caller can tell "keep the default" from a failure.
  const char* text = lookup(name);
  if (text == nullptr || *text == '\0') {
    return std::optional<std::uint64_t>();
  }
  const std::string_view value(text);
  std::uint64_t number = 0;
  // Parsing into an unsigned type takes digits only: "-1", "+5" and " 5" fail at the first
  // character. "10s" parses as 10 but stops before the end of the text, and a number past 64 bits
  // sets ec, so each of these ends in the same error.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number < low || number > high) {
    return make_error(std::string(name) + " must be a whole number from " + std::to_string(low) +
                      " to " + std::to_string(high) + ", not \"" + std::string(value) + "\"");
  }
  return std::optional<std::uint64_t>(number);
}

}  // namespace

Result<BridgeSettings> settings_from_environment(const SettingLookup& lookup) {
  BridgeSettings settings;
  // The result has two layers: the outer one is the error, the inner one says whether the variable
  // was set. The upper bound is 256 * 1,048,576 = 268,435,456 bytes.
  auto size = whole_number(lookup, kMaxMessageVariable, 1, 256ull << 20);
  if (!size) {
    return Error{size.error()};
  }
  if (*size) {
    settings.max_message_size = **size;
  }
  // At most one week, 604,800 seconds. The first variable that fails ends the reading, so an error
  // names one variable even when several are wrong.
  auto idle = whole_number(lookup, kTunnelIdleVariable, 1, 7 * 24 * 3600);
  if (!idle) {
    return Error{idle.error()};
  }
  if (*idle) {
    settings.tunnel_idle = std::chrono::seconds(**idle);
  }
  auto limit = whole_number(lookup, kTunnelLimitVariable, 1, 100'000);
  if (!limit) {
    return Error{limit.error()};
  }
  if (*limit) {
    settings.tunnel_limit = static_cast<std::size_t>(**limit);
  }
  return settings;
}

}  // namespace lumivar::bridge
