// The table of discovered peers and its expiry.
#include "discovery/table.h"

#include <algorithm>
#include <utility>

namespace lumivar::discovery {

DiscoveryTable::DiscoveryTable() : DiscoveryTable(kMaxAge, kCleanupInterval) {}

DiscoveryTable::DiscoveryTable(std::chrono::milliseconds max_age,
                               std::chrono::milliseconds cleanup_interval)
    : max_age_(max_age), cleanup_interval_(cleanup_interval) {
  Info forwarder = builtin_forwarder();
  // Copied out first: the key is moved into the map, while the stored entry must keep its own
  // Role.
  std::string role = forwarder.Role;
  roles_[std::move(role)].push_back(Entry{std::move(forwarder), Clock::now()});
  // Started last, since its first pass may touch the lock and the map at once.
  cleanup_ = std::jthread([this](const std::stop_token& stop) { run_cleanup(stop); });
}

DiscoveryTable::~DiscoveryTable() {
  // The task waits with this stop token, so the request wakes it and the join need not sit out the
  // interval.
  cleanup_.request_stop();
  if (cleanup_.joinable()) {
    cleanup_.join();
  }
}

void DiscoveryTable::update(Info info) {
  update(std::move(info), Clock::now());
}

// Two clocks are kept: LastSeen is a date-time for readers, while `received` is steady, so setting
// the system clock neither expires peers nor keeps them.
void DiscoveryTable::update(Info info, Clock::time_point received) {
  std::unique_lock lock(mutex_);
  info.LastSeen = json::DateTime::now();
  // Creates the role's list on first use; the key is a copy, so `info` can still be moved below.
  auto& entries = roles_[info.Role];
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.info.Address == info.Address; });
  if (same != entries.end()) {
    *same = Entry{std::move(info), received};
  } else {
    entries.push_back(Entry{std::move(info), received});
  }
}

void DiscoveryTable::expire(Clock::time_point now) {
  std::unique_lock lock(mutex_);
  for (auto& [role, entries] : roles_) {
    // The comparison is strict: at a maximum age of 30 s, an entry exactly 30,000 ms old stays.
    // Since passes are an interval apart, a silent peer can remain listed for about 35 s with the
    // defaults.
    std::erase_if(entries,
                  [&](const Entry& e) { return !e.info.NoExpiry && now - e.received > max_age_; });
  }
}

Peers DiscoveryTable::Discovered() const {
  std::shared_lock lock(mutex_);
  Peers out;
  for (const auto& [role, entries] : roles_) {
    // Made before the entries are copied, so a role with no peers left still appears.
    auto& list = out[role];
    list.reserve(entries.size());
    for (const auto& e : entries) {
      list.push_back(e.info);
    }
  }
  return out;
}

std::vector<Info> DiscoveryTable::peers(std::string_view role) const {
  std::shared_lock lock(mutex_);
  std::vector<Info> out;
  if (auto it = roles_.find(role); it != roles_.end()) {
    out.reserve(it->second.size());
    for (const auto& e : it->second) {
      out.push_back(e.info);
    }
  }
  return out;
}

// The result holds copies, so it stays valid after the lock is released and the entry is replaced.
std::optional<FoundVNode> DiscoveryTable::find_vnode(std::string_view device_id) const {
  std::shared_lock lock(mutex_);
  auto it = roles_.find(kRoleVorlan);
  if (it == roles_.end()) {
    return std::nullopt;
  }
  for (const auto& e : it->second) {
    for (const auto& node : e.info.VNodes) {
      if (node.Serial == device_id) {
        return FoundVNode{node, e.info.Serial};
      }
    }
  }
  return std::nullopt;
}

// The wait holds its own mutex, not the table's, so readers and updates go on while the task
// sleeps.
void DiscoveryTable::run_cleanup(const std::stop_token& stop) {
  std::unique_lock lock(wait_mutex_);
  while (!stop.stop_requested()) {
    expire();
    // Returns early only when a stop is requested.
    wake_.wait_for(lock, stop, cleanup_interval_, [] { return false; });
  }
}

}  // namespace lumivar::discovery
