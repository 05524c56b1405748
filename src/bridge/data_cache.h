// The device data cache: per broker and device, the latest formatted value of every data member.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/payload.h"

namespace lumivar::bridge {

struct CacheStats {
  std::size_t entries = 0;
  std::size_t capacity = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t rejected = 0;
  std::uint64_t evicted = 0;
  std::uint64_t evicted_cost = 0;
};

// One member to store: views that need to live only through the call.
struct MemberWrite {
  std::string_view name;
  json::Scalar value;
};

// One device's cache: a bounded map from member name to value, with counters. Every entry costs
// 1, so the capacity counts entries. When the cache is full a new name is rejected (and counted)
// and the names already held keep being updated; nothing expires and nothing is evicted.
//
// The map itself is not synchronised (the registry's lock guards it); the counters may be read
// from any thread.
class DataCache {
 public:
  static constexpr std::size_t kCapacity = 200'000;

  explicit DataCache(std::string key, std::size_t capacity = kCapacity);

  const std::string& key() const { return key_; }
  // Stores or replaces the value of `name`; false when the write was rejected.
  bool set(const std::string& name, const json::Value& value);
  // The same for a scalar; a value equal to the one held is left as it is.
  bool set(std::string_view name, const json::Scalar& value);
  // Every entry, names in ascending byte order.
  std::vector<ObjectMember> snapshot() const;
  CacheStats stats() const;

 private:
  const std::string key_;
  const std::size_t capacity_;
  // Hashed, and sorted only for a snapshot (a few times a second against one lookup per
  // member of every message); looked up by view, without a copy of the name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return json::name_hash(name); }
  };
  std::unordered_map<std::string, json::Value, NameHash, std::equal_to<>> entries_;
  std::atomic<std::size_t> size_{0};
  mutable std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

// All device caches, keyed by broker address + "_" + device id, behind one reader-writer lock.
// Caches are added and never removed. A statistics line is logged for every cache each
// `stats_interval` after its creation.
class DataCacheRegistry {
 public:
  static constexpr std::chrono::minutes kStatsInterval{30};

  explicit DataCacheRegistry(std::chrono::milliseconds stats_interval = kStatsInterval,
                             std::size_t capacity = DataCache::kCapacity);
  ~DataCacheRegistry();
  DataCacheRegistry(const DataCacheRegistry&) = delete;
  DataCacheRegistry& operator=(const DataCacheRegistry&) = delete;

  // Stores the payload's "data_" members in the cache of `server` and the payload's uuid,
  // creating that cache when needed. All members of one payload are stored under one lock.
  void Update(std::string_view server, const Payload& payload);
  // The same for members given as views: `members` of the device `id`, in order (a name that
  // comes twice keeps its last value).
  void Update(std::string_view server, std::string_view id, std::span<const MemberWrite> members);
  // A snapshot of the cache of `server` and `id`, names in byte order; nothing when the device
  // has never sent data through that broker.
  std::optional<std::vector<ObjectMember>> Get(std::string_view server, std::string_view id) const;
  std::optional<CacheStats> stats(std::string_view server, std::string_view id) const;

 private:
  std::shared_ptr<DataCache> createCache(std::string_view server, std::string_view id);
  void runStatistics(const std::stop_token& stop);

  const std::chrono::milliseconds stats_interval_;
  const std::size_t capacity_;

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<DataCache>> caches_;

  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<const DataCache> cache;
  };
  std::mutex stats_mutex_;
  std::condition_variable_any stats_wakeup_;
  std::vector<Scheduled> scheduled_;
  std::jthread stats_task_;  // last: stopped before the members it uses go away
};

// The statistics line of a cache.
std::string format_cache_stats(const std::string& key, const CacheStats& stats);

}  // namespace lumivar::bridge
