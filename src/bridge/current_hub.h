// The current-data hub: "/ws/current" streams every device snapshot, of all devices, to every
// connected debug client; input from those clients is ignored.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/client_set.h"
#include "bridge/hub_thread.h"
#include "bridge/ws_connection.h"
#include "bridge/ws_message.h"
#include "server/http.h"

namespace lumivar::bridge {

// `bytes` as valid UTF-8 text: unchanged when they are valid UTF-8; otherwise read as GBK (the
// Simplified Chinese code page), undecodable bytes becoming U+FFFD; any run of bytes still not
// valid UTF-8 (when the GBK decoder itself is unavailable) becomes "<INV>".
std::string make_valid_utf8(std::string_view bytes);

// `text` with each run of bytes that are not well-formed UTF-8 replaced by "<INV>".
std::string mark_invalid_utf8_runs(std::string_view text);

class SimpleHub;

// One "/ws/current" connection.
class SimpleClient {
 public:
  SimpleClient(SimpleHub& owner, std::shared_ptr<WsConnection> connection);

  SimpleHub& hub;
  const std::shared_ptr<WsConnection> conn;  // nullptr only in tests of the hub alone
  SendQueue<std::string> send{kSendQueueCapacity};
};

// Broadcasts each entry of the current-data feed to every client; a client whose send queue is
// full is dropped.
class SimpleHub {
 public:
  explicit SimpleHub(ByteQueue& current_feed, PumpTimings timings = {});
  ~SimpleHub();
  SimpleHub(const SimpleHub&) = delete;
  SimpleHub& operator=(const SimpleHub&) = delete;

  // Starts the hub's task. Once only.
  void start();
  // Ends the hub's task (tests); the process never stops it otherwise.
  void stop();

  // Hand-overs to the hub's task (`register` and `unregister`); neither waits for it.
  void register_client(std::shared_ptr<SimpleClient> client);
  void unregister_client(std::shared_ptr<SimpleClient> client);

  // The number of registered connections, as the hub's task sees it now.
  std::size_t client_count();
  // The same as last published by the hub's task; callable from any thread without waiting.
  std::size_t connections() const { return clients.total(); }

  const PumpTimings& timings() const { return timings_; }

 private:
  ClientSet<SimpleClient> clients;  // one group for all; touched on the hub thread only

  ByteQueue& current_feed_;
  PumpTimings timings_;
  HubThread thread_;
  std::jthread reader_;  // takes the feed and hands each entry to the hub thread
};

// The route handler of "/ws/current" (`currentDataHandler`).
server::Handler currentDataHandler(SimpleHub& hub);

}  // namespace lumivar::bridge
