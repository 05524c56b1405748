// The WebSocket plumbing both hubs share: handshake with the origin rule, send queues, and the
// read and write pumps of each connection on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "server/http.h"

namespace lumivar::bridge {

inline constexpr std::uint64_t kDefaultMaxMessageSize = 16ull << 20;

// Timings of the WebSocket pumps (tests shorten them) and the largest message a browser may send:
// a larger one fails the connection with close code 1009 before it is held in memory.
struct PumpTimings {
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(54);
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_wait = std::chrono::seconds(10);
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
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
  // Closes the TCP connection without a close frame. Callable from any thread.
  virtual void end() = 0;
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

}  // namespace lumivar::bridge
