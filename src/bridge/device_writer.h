// Messages to devices: the device writer task that publishes the to-device queue on the command
// topics of the tunnels, and the login notification (`notifyDevice`) that it carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/tunnel.h"
#include "bridge/ws_message.h"

namespace lumivar::bridge {

// A virtual node announced by a device-side peer, as the notification needs it.
struct NotifyNode {
  std::string ID;
  std::string Serial;  // the device id the node stands for
};

// A discovered peer of the role "vorlan" with the virtual nodes it announces.
struct NotifyPeer {
  std::string Serial;
  std::vector<NotifyNode> VNodes;
};

// The discovered "vorlan" peers, in the order of the discovery list; filled by discovery.
class VorlanPeers {
 public:
  virtual ~VorlanPeers() = default;
  // A copy taken under the discovery table's own lock.
  virtual std::vector<NotifyPeer> vorlanPeers() const = 0;
};

// The body telling a device the access level now in force (0 after a logout):
// {"action":"update","uuid":id,"data":{"vnode_id":..,"vnode_root":..,"data_2000":level}}, the
// virtual node members only when a peer announces the device as a node.
std::string NotificationBody(const std::vector<NotifyPeer>& peers, std::string_view device_id,
                             std::uint64_t level);

// Queues the notification for the device behind `server` on the to-device queue (waiting while
// it is full); the device writer task publishes it. Does not wait for the publish.
void notifyDevice(MessageQueue& to_device, const VorlanPeers& peers, std::string_view device_id,
                  std::string_view server, std::uint64_t level);

// The device writer task: publishes each message of the to-device queue on the command topic of
// the tunnel named by its device id and broker, in queue order. A message without a tunnel is
// dropped; no tunnel is created here.
class DeviceWriter {
 public:
  DeviceWriter(MessageQueue& to_device, const TunnelRegistry& tunnels);
  ~DeviceWriter();
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // Starts the task. Once only.
  void start();
  // Ends the task (tests); the process never stops it otherwise.
  void stop();

  // Publishes one message as the task does.
  void write(const WSMessage& message);

  // Messages dropped because no tunnel of their device and broker exists (the tunnels count
  // what they publish and drop themselves).
  std::uint64_t frames_without_tunnel() const {
    return without_tunnel_.load(std::memory_order_relaxed);
  }

 private:
  void run(const std::stop_token& stop);

  MessageQueue& to_device_;
  const TunnelRegistry& tunnels_;
  std::atomic<std::uint64_t> without_tunnel_{0};
  std::jthread task_;
};

}  // namespace lumivar::bridge
