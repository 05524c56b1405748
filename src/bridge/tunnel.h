// MQTT tunnels: one connection per device id and broker, kept in a process-wide registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::bridge {

class MQTunnel {
 public:
  virtual ~MQTunnel() = default;

  virtual const std::string& id() const = 0;
  virtual const std::string& server() const = 0;

  // Open device WebSockets using this tunnel; raised and lowered by the device hub.
  virtual std::atomic<std::uint64_t>& activeWs() = 0;

  // Publishes `body` on "frontend/{id}/command" and waits for completion.
  virtual Status WriteMessage(std::string_view body) = 0;
};

class TunnelRegistry {
 public:
  virtual ~TunnelRegistry() = default;

  // Find-or-create under the registry mutex; a new tunnel starts connecting. Never fails.
  virtual std::shared_ptr<MQTunnel> startMqtt(std::string_view server, std::string_view id) = 0;

  // Lookup only; never creates. nullptr when absent.
  virtual std::shared_ptr<MQTunnel> find(std::string_view id, std::string_view server) const = 0;
};

}  // namespace lumivar::bridge
