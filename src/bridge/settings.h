// The bridge's settings from the environment: the largest WebSocket message, and the limits of
// the MQTT tunnels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/result.h"
#include "bridge/ws_connection.h"

namespace lumivar::bridge {

inline constexpr const char* kMaxMessageVariable = "LUMIVAR_WS_MAX_MESSAGE_BYTES";
inline constexpr const char* kTunnelIdleVariable = "LUMIVAR_TUNNEL_IDLE_SECONDS";
inline constexpr const char* kTunnelLimitVariable = "LUMIVAR_TUNNEL_LIMIT";

struct BridgeSettings {
  // The largest message a browser may send on a WebSocket; at most 256 MiB, what one MQTT
  // packet can carry.
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
  // A tunnel without a browser for this long is closed.
  std::chrono::seconds tunnel_idle{600};
  // Tunnels open at once; past it "/ws/{id}" answers 503.
  std::size_t tunnel_limit = 1000;
};

// Looks a variable up; nullptr when unset. ::getenv in the program.
using SettingLookup = std::function<const char*(const char*)>;

// The settings, each unset or empty variable keeping its default; an error naming the variable
// when one is not a whole number in its range.
Result<BridgeSettings> settings_from_environment(const SettingLookup& lookup);

}  // namespace lumivar::bridge
