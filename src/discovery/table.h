// The table of discovered peers: role to list of `Info`, one entry per role and address, with
// the cleanup task that drops peers that went silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/info.h"

namespace lumivar::discovery {

// Role to peers, roles sorted by name, peers in the order they were first entered.
using Peers = std::map<std::string, std::vector<Info>, std::less<>>;

// A virtual node and the serial of the device-side peer that announces it.
struct FoundVNode {
  VNode node;
  std::string root;

  friend bool operator==(const FoundVNode&, const FoundVNode&) = default;
};

class DiscoveryTable {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kMaxAge{30'000};
  static constexpr std::chrono::milliseconds kCleanupInterval{5'000};

  // Holds the built-in forwarder and starts the cleanup task (first pass at once).
  DiscoveryTable();
  // For tests: peers expire after `max_age`, and the cleanup task passes every
  // `cleanup_interval`.
  DiscoveryTable(std::chrono::milliseconds max_age, std::chrono::milliseconds cleanup_interval);
  // Stops the cleanup task.
  ~DiscoveryTable();
  DiscoveryTable(const DiscoveryTable&) = delete;
  DiscoveryTable& operator=(const DiscoveryTable&) = delete;

  // Enters a received announcement: stamps `LastSeen` with the local time and replaces the
  // entry of the same role and address as a whole (so `NoExpiry` is cleared), or appends it.
  void update(Info info);
  // As above with the receive time on the steady clock given (tests).
  void update(Info info, Clock::time_point received);

  // One expiry pass: drops entries without `NoExpiry` last received more than the maximum age
  // before `now`. Roles stay, also when their list becomes empty.
  void expire(Clock::time_point now);
  void expire() { expire(Clock::now()); }

  // A copy of the whole table.
  Peers Discovered() const;
  // A copy of one role's list; empty when the role is absent.
  std::vector<Info> peers(std::string_view role) const;

  // The first virtual node, in the order of the "vorlan" list and of each peer's nodes, whose
  // `Serial` equals `device_id`, with the `Serial` of the peer that announces it.
  std::optional<FoundVNode> find_vnode(std::string_view device_id) const;

 private:
  struct Entry {
    Info info;
    Clock::time_point received;
  };

  void run_cleanup(const std::stop_token& stop);

  const std::chrono::milliseconds max_age_;
  const std::chrono::milliseconds cleanup_interval_;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> roles_;

  // Only for the cleanup task's interruptible wait.
  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  // Last: it is stopped and joined before the state above goes away.
  std::jthread cleanup_;
};

}  // namespace lumivar::discovery
