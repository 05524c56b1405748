// The device writer task and the login notification.
#include "bridge/device_writer.h"

#include <chrono>

#include "app/logger.h"
#include "json/writer.h"

namespace lumivar::bridge {

std::string NotificationBody(const std::vector<NotifyPeer>& peers, std::string_view device_id,
                             std::uint64_t level) {
  json::Value data = json::Value::object();
  for (const auto& peer : peers) {
    bool found = false;
    for (const auto& node : peer.VNodes) {
      if (node.Serial == device_id) {
        data["vnode_id"] = node.ID;
        data["vnode_root"] = peer.Serial;
        found = true;
        break;
      }
    }
    if (found) {
      break;
    }
  }
  data["data_2000"] = level;
  json::Value body = json::Value::object();
  body["action"] = "update";
  body["uuid"] = std::string(device_id);
  body["data"] = std::move(data);
  // Only texts and an integer: writing cannot fail (invalid UTF-8 in an id is replaced).
  auto text = json::write(body);
  return text ? std::move(*text) : std::string();
}

void notifyDevice(MessageQueue& to_device, const VorlanPeers& peers, std::string_view device_id,
                  std::string_view server, std::uint64_t level) {
  std::string body = NotificationBody(peers.vorlanPeers(), device_id, level);
  log::debug("notifying device " + std::string(device_id) + "@" + std::string(server) + ": " +
             body);
  to_device.push(WSMessage{std::string(device_id), std::string(server), std::move(body)});
}

DeviceWriter::DeviceWriter(MessageQueue& to_device, const TunnelRegistry& tunnels)
    : to_device_(to_device), tunnels_(tunnels) {}

DeviceWriter::~DeviceWriter() {
  stop();
}

void DeviceWriter::start() {
  task_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void DeviceWriter::stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void DeviceWriter::write(const WSMessage& message) {
  auto tunnel = tunnels_.find(message.ID, message.Destination);
  if (!tunnel) {
    count_one(without_tunnel_);
    return;
  }
  if (auto status = tunnel->WriteMessage(message.Payload); !status) {
    log::error("failed to write to MQTT: " + status.error(),
               {{"id", tunnel->id()}, {"server", tunnel->server()}});
  }
}

void DeviceWriter::run(const std::stop_token& stop) {
  // The wait is bounded only so that stop() is noticed.
  constexpr auto kStopCheck = std::chrono::milliseconds(200);
  while (!stop.stop_requested()) {
    if (auto message = to_device_.pop_for(kStopCheck)) {
      write(*message);
    }
  }
}

}  // namespace lumivar::bridge
