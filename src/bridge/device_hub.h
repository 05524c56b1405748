// The device WebSocket hub: browsers on "/ws/{id}" receive the snapshots of their device and send
// frames to it. Also the WebSocket plumbing (handshake, pumps, send queues) that "/ws/current"
// shares.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "bridge/tunnel.h"
#include "bridge/ws_message.h"
#include "server/http.h"

namespace lumivar::bridge {

// Timings of the WebSocket pumps; tests shorten them.
struct PumpTimings {
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(54);
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_wait = std::chrono::seconds(10);
};

inline constexpr std::size_t kSendQueueCapacity = 256;

// A connection's send queue. The hub offers without waiting and closes it to end the connection;
// the write pump drains it, and still writes what it holds after it was closed.
template <typename T>
class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Adds without waiting; false when the queue is full or closed.
  bool offer(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) {
        return false;
      }
      items_.push_back(std::move(item));
    }
    notify();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notify();
  }

  // The next item; nothing when the queue is empty, and then `closed` tells whether it was closed.
  std::optional<T> take(bool& closed) {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Called (outside the queue's lock) after every offer and on close: wakes the consumer.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void notify() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      waker = waker_;
    }
    if (waker) {
      waker();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// One open WebSocket connection, served on its own strand by a read pump and a write pump.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Makes the write pump look at its send queue again. Callable from any thread.
  virtual void wake() = 0;
};

// What the two pumps of a connection hand to the client that owns it. The pumps call these on the
// connection's strand, one at a time.
class PumpOwner {
 public:
  virtual ~PumpOwner() = default;
  // A message from the browser, bytes unchanged. False when it cannot be taken yet: the read pump
  // then pauses reading and offers it again shortly.
  virtual bool frame_received(std::string& frame) = 0;
  // The read pump has ended.
  virtual void read_ended() = 0;
  // The next frame body to write; nothing when none waits, and then `closed` tells whether the
  // send queue was closed.
  virtual std::optional<std::string> next_frame(bool& closed) = 0;
  // The write pump has ended.
  virtual void write_ended() = 0;
};

// The origin rule of WebSocket handshakes: no Origin header, an Origin naming the same host and
// port as the Host header, an allowed origin, or an Origin on the loopback host.
bool websocket_origin_allowed(const server::Request& request);

// Answers a handshake refused by the origin rule: status 403, logged at error level.
void refuse_websocket_origin(server::Reply& reply);

// Runs the WebSocket handshake on a connection the HTTP server handed over. On success calls
// `on_open` on the connection's strand; a failed handshake is answered by the WebSocket layer
// with an HTTP error and its text is logged at error level.
void accept_websocket(boost::beast::tcp_stream&& stream, server::UpgradeRequest&& request,
                      PumpTimings timings,
                      std::function<void(const std::shared_ptr<WsConnection>&)> on_open);

// Starts the write pump and then the read pump of an open connection for `owner`. The write pump
// pings every ping period and gives each write the write wait; the read deadline is the pong
// wait, renewed by every pong. Either pump's end closes the connection.
void start_pumps(const std::shared_ptr<WsConnection>& conn, std::shared_ptr<PumpOwner> owner);

// A single thread that owns a hub's state: everything that touches it runs there, in order.
class HubThread {
 public:
  HubThread();
  ~HubThread();
  HubThread(const HubThread&) = delete;
  HubThread& operator=(const HubThread&) = delete;

  // Queues `task`; once stopped, the task is dropped at once, in the caller's thread.
  void post(std::function<void()> task);
  // Runs `task` on the hub thread and waits until it has run; once stopped, runs it in the
  // caller's thread.
  void call(const std::function<void()>& task);
  // Ends the thread and drops the tasks it had not run yet. What those tasks hold (clients, and
  // through them connections of the server's event loop) goes now, while that loop still
  // exists, not whenever the hub itself is destroyed.
  void stop();

 private:
  std::mutex mutex_;  // guards stopped_ and the context's existence against post() and call()
  bool stopped_ = false;
  std::unique_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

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
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  MessageQueue& to_device() { return to_device_; }
  const PumpTimings& timings() const { return timings_; }

 private:
  void run(const std::stop_token& stop);
  void broadcast(WSMessage message);

  // Touched on the hub thread only.
  std::map<std::string, std::set<std::shared_ptr<Client>>, std::less<>> clients;
  std::atomic<std::size_t> connections_{0};  // written on the hub thread only

  MessageQueue& from_device_;
  MessageQueue& to_device_;
  ByteQueue& current_feed_;
  PumpTimings timings_;
  HubThread thread_;
  std::jthread reader_;  // takes the from-device queue and hands each message to the hub thread
};

// The route handler of "/ws/{id}" (`websocketHandler`): reads the device id and "server", checks
// the origin, upgrades, attaches the connection to the tunnel of that device and broker, and
// registers it with the hub.
server::Handler websocketHandler(Hub& hub, TunnelRegistry& tunnels);

}  // namespace lumivar::bridge
