// Device value formatting and the tunnel's reader task: raw device messages in, formatted
// values into the cache, cache snapshots out to browsers.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Room for the text form of any number.
using NumberText = std::array<char, 48>;
// The text form of a scalar, as text_form gives it; numbers are written into `buffer`.
std::string_view text_form(const json::Scalar& value, NumberText& buffer);
// getParsedValue on a text form: appends the display text of `text` by `rule` to `out`; false
// (and nothing appended) when a "number" does not parse. `number`, when given, is the number
// whose text form `text` is, which saves reading it again.
bool format_text(std::string_view text, const library::DataRule& rule, std::string& out,
                 const double* number = nullptr);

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
  // A number that changes whenever this program changes what `rules` gives (the catalog's
  // local generation). With it, a reader keeps the rules of its device between messages, asking
  // `rules` again when the number changes and at the latest every kRulesRecheck, so that what
  // another program changes (hmi.db, a view-info.json) still takes effect within that time.
  // Without it, `rules` is asked for every message.
  std::function<std::uint64_t()> rules_generation = {};
};

// How long a reader trusts the rules it has without looking at the library again.
inline constexpr std::chrono::milliseconds kRulesRecheck{5};

// The reader's work on one message: read, format by the device's rules, store in the cache.
// Its buffers keep their room from one message to the next, and it keeps the device's rules
// (see ReaderDeps::rules_generation). One per tunnel reader; not synchronised.
class MessageProcessor {
 public:
  // Formats one raw device message by the rules of its device and stores it in the cache.
  // False when the message is not a device payload (logged and dropped).
  bool process(std::string_view body, const std::string& server, const ReaderDeps& deps);

 private:
  Result<library::SharedDataRules> rules_for(std::string_view device, const ReaderDeps& deps);
  // Messages the one-pass reader leaves alone: read as a tree, formatted as values.
  bool process_tree(std::string_view body, const std::string& server, const ReaderDeps& deps);
  void store_unformatted(const std::string& server, const ReaderDeps& deps);
  void add_formatted(std::string_view name, const json::Scalar& value,
                     const library::DataRule& rule);

  PayloadReader reader_;
  PayloadView payload_;
  std::vector<MemberWrite> writes_;
  // Formatted texts of the message, one after the other, and where each write's text lies.
  std::string texts_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  // Where each rule's key was in the last message (-1: absent); messages of one device
  // usually come with the same members in the same order, so a comparison of names replaces
  // most lookups.
  std::vector<std::int64_t> rule_member_;
  const void* rule_member_of_ = nullptr;  // the rules those positions are for
  // The sub-keys of each member, as lists through the member indexes (-1 ends a list).
  std::vector<std::int64_t> first_sub_;
  std::vector<std::int64_t> next_sub_;
  // The rules last read, for which device, in which generation of the library and when.
  library::SharedDataRules rules_;
  std::string rules_device_;
  std::uint64_t rules_generation_ = 0;
  std::chrono::steady_clock::time_point rules_read_at_{};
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
  MessageProcessor processor_;  // on the strand only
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
