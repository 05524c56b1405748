// Device value formatting and the tunnel's reader task: raw device messages in, formatted
// values into the cache, cache snapshots out to browsers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/data_cache.h"
#include "bridge/payload.h"
#include "bridge/tunnel.h"
#include "bridge/ws_message.h"
#include "library/data_rule.h"

namespace lumivar::bridge {

inline constexpr std::size_t kReaderQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kSnapshotInterval{300};

// The text a rule works on: strings as they are, true/false, numbers in their shortest
// round-trip digits (exponent form below 1e-4 and from 1e6 on), arrays and objects as compact
// JSON.
std::string text_form(const json::Value& value);

// The display text of `value` by `rule`; nothing when a "number" does not parse.
std::optional<std::string> getParsedValue(const json::Value& value, const library::DataRule& rule);

// Whether `key` is one of the keys whose sub-keys "{key}_01".."{key}_32" are formatted too:
// data_10001..data_10100 and data_11301..data_11400.
bool is_indexed_key(std::string_view key);

// What a tunnel's reader works on. Shared by the tunnel and its reader and writer, so that work
// still queued for them never outlives it.
struct TunnelState {
  TunnelState(std::string id_, std::string server_)
      : id(std::move(id_)), server(std::move(server_)) {}

  const std::string id;      // device id
  const std::string server;  // broker address
  ByteQueue reader{kReaderQueueCapacity};
  std::atomic<bool> reading{false};        // set while a reader serves the tunnel
  std::atomic<std::uint64_t> activeWs{0};  // open device WebSockets
  TunnelCounters counters;
};

// What every reader shares with the rest of the process.
struct ReaderDeps {
  DataCacheRegistry& cache;
  library::DataRulesSource rules;
  MessageQueue& from_device;
};

// Formats one raw device message by the rules of its device and stores it in the cache. False
// when the message is not a device payload (logged and dropped).
bool process_message(std::string_view body, const std::string& server, const ReaderDeps& deps);

// Sends a snapshot of the device's cache to the from-device queue and counts it; nothing when the
// cache holds nothing for the device. Never waits: when the queue is full the snapshot is left
// out (the next one follows 300 ms later).
void send_snapshot(TunnelState& tunnel, const ReaderDeps& deps);

// The reader of one tunnel (`readMessage`), run as short tasks on the tunnel's strand of a shared
// executor instead of a thread of its own. Messages are processed as they arrive, in order; while
// a browser is attached a snapshot goes out every 300 ms, and never while messages wait (a burst
// is processed first). Each message counts as accepted (its time becomes the last message's) or
// as rejected.
class TunnelReader : public std::enable_shared_from_this<TunnelReader> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Tasks run at most this many messages before they let other tunnels' tasks run.
  static constexpr int kBatch = 64;

  TunnelReader(std::shared_ptr<TunnelState> tunnel, ReaderDeps deps, Strand strand);

  // Starts serving: sets the tunnel's `reading` flag. False when the reader was started before
  // (a reconnection) or has been stopped: one reader per tunnel.
  bool start();
  // Stops serving; tasks still queued do nothing. Callable from any thread; does not wait.
  void stop();

  // Queues a raw message for processing. Never waits: when the reader queue is full, its oldest
  // message is dropped (counted in messages_dropped, logged once per burst). Callable from any
  // thread, MQTT callbacks included.
  void deliver(std::string body);
  // Starts the snapshots if a browser is attached and they are not running. Callable from any
  // thread.
  void browser_attached();

 private:
  void schedule();
  void readMessage();  // on the strand
  void tick();         // on the strand
  void start_ticking();
  void process(const std::string& body);

  const std::shared_ptr<TunnelState> tunnel_;
  const ReaderDeps deps_;
  Strand strand_;
  boost::asio::steady_timer ticker_;
  std::atomic<bool> scheduled_{false};  // a readMessage task is queued or running
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> dropping_{false};  // within a burst of dropped messages
  // On the strand only.
  bool ticking_ = false;
  bool snapshot_due_ = false;
  std::chrono::steady_clock::time_point next_snapshot_{};
};

}  // namespace lumivar::bridge
