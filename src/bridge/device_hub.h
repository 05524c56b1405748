// The device WebSocket hub: browsers on "/ws/{id}" receive the snapshots of their device and send
// frames to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "audit/audit.h"
#include "bridge/client_set.h"
#include "bridge/hub_thread.h"
#include "bridge/tunnel.h"
#include "bridge/ws_connection.h"
#include "bridge/ws_message.h"
#include "server/http.h"

namespace lumivar::bridge {

class Hub;

// One device WebSocket. Shared by the hub's set and the connection's pumps.
class Client {
 public:
  Client(std::string device_id, Hub& owner, std::shared_ptr<WsConnection> connection);

  const std::string id;                      // device id from the route
  Hub& hub;                                  // owner
  const std::shared_ptr<WsConnection> conn;  // nullptr only in tests of the hub alone
  SendQueue<WSMessage> send{kSendQueueCapacity};
};

// Keeps the device WebSockets grouped by device id and fans every snapshot of the from-device
// queue out to the current-data feed and to the connections of the snapshot's device id.
class Hub {
 public:
  Hub(MessageQueue& from_device, MessageQueue& to_device, ByteQueue& current_feed,
      PumpTimings timings = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the hub's task. Once only.
  void start();
  // Ends the hub's task (tests); the process never stops it otherwise.
  void stop();

  // Hand-overs to the hub's task (`register` and `unregister`); neither waits for it.
  void register_client(std::shared_ptr<Client> client);
  void unregister_client(std::shared_ptr<Client> client);

  // The number of registered connections of a device id, as the hub's task sees it now.
  std::size_t client_count(const std::string& device_id);
  // The number of registered connections of all devices, as last published by the hub's task;
  // callable from any thread without waiting.
  std::size_t connections() const { return clients.total(); }

  MessageQueue& to_device() { return to_device_; }
  const PumpTimings& timings() const { return timings_; }

 private:
  void broadcast(WSMessage message);

  ClientSet<Client> clients;  // by device id; touched on the hub thread only

  MessageQueue& from_device_;
  MessageQueue& to_device_;
  ByteQueue& current_feed_;
  PumpTimings timings_;
  HubThread thread_;
  std::jthread reader_;  // takes the from-device queue and hands each message to the hub thread
};

// The route handler of "/ws/{id}" (`websocketHandler`): reads the device id and "server", checks
// the origin, upgrades, attaches the connection to the tunnel of that device and broker, and
// registers it with the hub. Refusals of a foreign origin and of the tunnel cap go to `audit`,
// which must outlive the handler.
server::Handler websocketHandler(Hub& hub, TunnelRegistry& tunnels, audit::Audit& audit);

}  // namespace lumivar::bridge
