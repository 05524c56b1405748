// Device value formatting and the tunnel's reader task: raw device messages in, formatted
// values into the cache, cache snapshots out to browsers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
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

// What a tunnel's reader task works on.
struct TunnelState {
  TunnelState(std::string id_, std::string server_)
      : id(std::move(id_)), server(std::move(server_)) {}

  const std::string id;      // device id
  const std::string server;  // broker address
  ByteQueue reader{kReaderQueueCapacity};
  std::atomic<bool> reading{false};        // set while a reader task serves the tunnel
  std::atomic<std::uint64_t> activeWs{0};  // open device WebSockets
  TunnelCounters counters;
};

// What every reader task shares with the rest of the process.
struct ReaderDeps {
  DataCacheRegistry& cache;
  library::DataRulesSource rules;
  MessageQueue& from_device;
};

// Formats one raw device message by the rules of its device and stores it in the cache. False
// when the message is not a device payload (logged and dropped).
bool process_message(std::string_view body, const std::string& server, const ReaderDeps& deps);

// Sends a snapshot of the device's cache to the from-device queue (waits while it is full) and
// counts it; nothing when the cache holds nothing for the device.
void send_snapshot(TunnelState& tunnel, const ReaderDeps& deps);

// The reader task of one tunnel: ends at once when another one already serves the tunnel,
// otherwise runs until `stop` is requested (and the reader queue is woken, for instance by
// closing it). Messages are processed as they arrive; while a browser is attached a snapshot
// goes out whenever the queue is empty and 300 ms have passed since the last one. Each message
// counts as accepted (its time becomes the last message's) or as rejected.
void readMessage(TunnelState& tunnel, const ReaderDeps& deps, const std::stop_token& stop);

}  // namespace lumivar::bridge
