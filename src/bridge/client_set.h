// The open connections of a hub, grouped by a key, with their count.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace lumivar::bridge {

// Clients grouped by a key (a device id, or one key for all when a hub does not group). `Client`
// has a `send` queue with offer() and close(). Touched on the hub thread only; the total count is
// also readable from any thread without waiting.
template <typename Client>
class ClientSet {
 public:
  using Ptr = std::shared_ptr<Client>;

  // Adds `client` under `key`; nothing when it is there already.
  void add(const std::string& key, Ptr client) {
    if (groups_[key].insert(std::move(client)).second) {
      total_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Removes `client` and closes its send queue; nothing when it was removed before. Groups that
  // become empty stay.
  void remove(std::string_view key, const Ptr& client) {
    auto group = groups_.find(key);
    if (group != groups_.end() && group->second.erase(client) > 0) {
      client->send.close();
      total_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Offers `item` to every client of `key` without waiting. A client whose send queue is full has
  // it closed and is removed: it fell too far behind.
  template <typename Item>
  void offer(std::string_view key, const Item& item) {
    auto group = groups_.find(key);
    if (group == groups_.end()) {
      return;
    }
    auto& clients = group->second;
    for (auto c = clients.begin(); c != clients.end();) {
      if ((*c)->send.offer(item)) {
        ++c;
      } else {
        (*c)->send.close();
        c = clients.erase(c);
        total_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  std::size_t size(std::string_view key) const {
    auto group = groups_.find(key);
    return group == groups_.end() ? 0 : group->second.size();
  }

  // Lets go of every client without closing their queues (their connections end with their own
  // event loop).
  void clear() {
    groups_.clear();
    total_.store(0, std::memory_order_relaxed);
  }

  // The number of clients of all keys, as last changed on the hub thread.
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::map<std::string, std::set<Ptr>, std::less<>> groups_;
  std::atomic<std::size_t> total_{0};
};

}  // namespace lumivar::bridge
