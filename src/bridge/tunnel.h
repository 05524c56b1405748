// MQTT tunnels: one connection per device id and broker, kept in a process-wide registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::bridge {

// The link health of one tunnel, counted where things happen: the subscription handler, the
// reader task and the publishing of browser frames. Relaxed atomics only, so counting adds no lock
// and no ordering to the message path; a reader sees each value on its own, not a consistent set.
struct TunnelCounters {
  std::atomic<bool> connected{false};
  // Unix time in ms of the last connect or loss; until the first connect, when connecting began.
  std::atomic<std::int64_t> state_changed_ms{0};
  std::atomic<std::int64_t> last_message_ms{0};  // Unix time in ms; 0 before the first message
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> messages_rejected{0};  // not readable as a device payload
  std::atomic<std::uint64_t> messages_dropped{0};   // pushed out of a full reader queue
  std::atomic<std::uint64_t> connections{0};        // the first connection and every reconnection
  std::atomic<std::uint64_t> snapshots_sent{0};
  std::atomic<std::uint64_t> frames_published{0};  // browser frames on the command topic
  // Not connected, the publish failed or did not complete in time, or the tunnel's queue was full.
  std::atomic<std::uint64_t> frames_dropped{0};

  // Records a connect (true) or a loss (false) at `now_ms`.
  void set_connected(bool up, std::int64_t now_ms);
};

inline void count_one(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// Milliseconds since 1970 on the system clock: the time base of TunnelCounters.
std::int64_t unix_millis_now();

// A copy of one tunnel's health, as the status and metrics routes show it.
struct TunnelStatus {
  std::string id;
  std::string server;
  bool connected = false;
  std::int64_t state_changed_ms = 0;
  std::optional<std::int64_t> last_message_ms;  // none before the first accepted message
  std::uint64_t messages_received = 0;
  std::uint64_t messages_rejected = 0;
  std::uint64_t messages_dropped = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t snapshots_sent = 0;
  std::uint64_t frames_published = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t browsers = 0;    // open device WebSockets (activeWs)
  std::size_t reader_queue = 0;  // messages waiting for the reader task

  // Milliseconds since the last accepted message at `now_ms` (never negative), or none.
  std::optional<std::int64_t> last_message_age_ms(std::int64_t now_ms) const;
};

// Reads `counters` into a status; the caller fills in what the counters do not hold.
TunnelStatus read_status(const TunnelCounters& counters);

class MQTunnel {
 public:
  virtual ~MQTunnel() = default;

  virtual const std::string& id() const = 0;
  virtual const std::string& server() const = 0;

  // Open device WebSockets using this tunnel; raised and lowered by the device hub.
  virtual std::atomic<std::uint64_t>& activeWs() = 0;

  // Publishes `body` on "frontend/{id}/command" and waits for completion, at most the publish
  // deadline.
  virtual Status WriteMessage(std::string_view body) = 0;

  // Hands `body` to the tunnel's own writer, which publishes it on "frontend/{id}/command" after
  // the frames before it. Never waits; false when the frame was dropped at once (the writer's
  // queue is full), which the tunnel counts and logs itself.
  virtual bool send(std::string body) = 0;

  // A copy of the tunnel's link health; never waits on the network.
  virtual TunnelStatus status() const = 0;

  // Counts a browser frame that was held back from the command topic.
  virtual void count_dropped_frame() = 0;
};

class TunnelRegistry {
 public:
  virtual ~TunnelRegistry() = default;

  // Find-or-create under the registry mutex; a new tunnel starts connecting. Never fails.
  virtual std::shared_ptr<MQTunnel> startMqtt(std::string_view server, std::string_view id) = 0;

  // Find-or-create as startMqtt, and raises the tunnel's activeWs in the same step, so that an
  // idle tunnel is never removed under a browser that attaches. nullptr when the pair has no
  // tunnel and the registry holds as many as it may.
  virtual std::shared_ptr<MQTunnel> attach(std::string_view server, std::string_view id) = 0;

  // Whether attach() would find or create the tunnel of the pair now.
  virtual bool has_room(std::string_view server, std::string_view id) const = 0;

  // Lookup only; never creates. nullptr when absent.
  virtual std::shared_ptr<MQTunnel> find(std::string_view server, std::string_view id) const = 0;

  // Calls `visit` for every registered tunnel, ordered by device id and then broker address.
  // The registry mutex is held only to copy the list, not while `visit` runs.
  virtual void each(const std::function<void(const MQTunnel&)>& visit) const = 0;
};

}  // namespace lumivar::bridge
