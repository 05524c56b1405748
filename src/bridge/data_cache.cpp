// The device data cache: per broker and device, the latest formatted value of every data member.
#include "bridge/data_cache.h"

#include <algorithm>

#include "app/logger.h"

namespace lumivar::bridge {

namespace {

// Keeps the latest value of each "data_" member per broker and device, and logs usage figures for
// each cache at intervals. Update() finds or creates the cache under the exclusive registry lock
// and writes the members into it; Get() takes the same lock shared and returns a sorted copy.
// createCache() also puts the new cache on the statistics schedule, which has its own mutex and is
// served by one background task. That task never takes the registry lock, so it reads only the
// atomic counters of a cache, never its map.
std::string cache_key(std::string_view server, std::string_view id) {
  std::string key;
  key.reserve(server.size() + 1 + id.size());
  key.append(server).append("_").append(id);
  return key;
}

}  // namespace

DataCache::DataCache(std::string key, std::size_t capacity)
    : key_(std::move(key)), capacity_(capacity) {}

// The name is looked up before the capacity is tested, so a full cache still refreshes what it
// holds. With capacity 2 and entries a and b, writing b returns true, while writing c returns
// false, adds 1 to the rejected count and leaves the map as it was.
bool DataCache::set(const std::string& name, const json::Value& value) {
  if (auto found = entries_.find(name); found != entries_.end()) {
    found->second = value;
    return true;
  }
  if (entries_.size() >= capacity_) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  entries_.emplace(name, value);
  // The map's size is mirrored in an atomic because the statistics task calls stats() without the
  // registry lock and must not touch the map itself.
  size_.store(entries_.size(), std::memory_order_relaxed);
  return true;
}

bool DataCache::set(std::string_view name, const json::Scalar& value) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Only a new name is copied into a string of its own; the lookup above works on the view.
    entries_.emplace(std::string(name), to_value(value));
    size_.store(entries_.size(), std::memory_order_relaxed);
    return true;
  }
  json::Value& held = found->second;
  switch (value.kind) {
    case json::Scalar::Kind::string:
      if (held.is_string()) {
        // Most device values repeat: compared in place, copied only when they changed.
        auto& text = held.get_ref<std::string&>();
        if (text != value.text) {
          text.assign(value.text);
        }
      } else {
        // The held value was of another kind, so there is no text to compare and the whole value
        // is replaced.
        held = std::string(value.text);
      }
      break;
    case json::Scalar::Kind::null:
      if (!held.is_null()) {
        held = nullptr;
      }
      break;
    case json::Scalar::Kind::boolean:
      held = value.boolean;
      break;
    case json::Scalar::Kind::number:
      held = value.number;
      break;
  }
  return true;
}

std::vector<ObjectMember> DataCache::snapshot() const {
  // Pointers are sorted instead of the entries, so names and values are copied just once, into the
  // result. They stay valid because the registry holds its lock for the whole call and no write
  // can change the map meanwhile.
  std::vector<const std::pair<const std::string, json::Value>*> order;
  order.reserve(entries_.size());
  for (const auto& entry : entries_) {
    order.push_back(&entry);
  }
  // std::string compares bytes as unsigned: byte order.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<ObjectMember> members;
  members.reserve(order.size());
  for (const auto* entry : order) {
    members.push_back(ObjectMember{entry->first, entry->second});
  }
  // A hit is counted per member returned, not per call: a snapshot of 3 members adds 3. The
  // counter is atomic since several readers may take snapshots at once under the shared lock.
  hits_.fetch_add(members.size(), std::memory_order_relaxed);
  return members;
}

// Each counter is loaded on its own, so a write running at the same time may show in one figure
// and not yet in another.
CacheStats DataCache::stats() const {
  return CacheStats{
      .entries = size_.load(std::memory_order_relaxed),
      .capacity = capacity_,
      .hits = hits_.load(std::memory_order_relaxed),
      .misses = 0,  // a snapshot reads only names it has just listed, under the registry lock
      .rejected = rejected_.load(std::memory_order_relaxed),
      .evicted = 0,
      .evicted_cost = 0,
  };
}

std::string format_cache_stats(const std::string& key, const CacheStats& stats) {
  return "Data cache stats [" + key + "]: (" + std::to_string(stats.entries) + "/" +
         std::to_string(stats.capacity) + ") - hits = " + std::to_string(stats.hits) +
         ", misses = " + std::to_string(stats.misses) +
         ", rejected = " + std::to_string(stats.rejected) +
         ", evicted = " + std::to_string(stats.evicted) +
         ", evicted_cost = " + std::to_string(stats.evicted_cost);
}

DataCacheRegistry::DataCacheRegistry(std::chrono::milliseconds stats_interval, std::size_t capacity)
    : stats_interval_(stats_interval),
      capacity_(capacity),
      stats_task_([this](const std::stop_token& stop) { runStatistics(stop); }) {}

// The stop request also wakes a task that is waiting, because both of its waits are given the stop
// token; the join therefore doesn't last until the next due time.
DataCacheRegistry::~DataCacheRegistry() {
  stats_task_.request_stop();
  stats_task_.join();
}

void DataCacheRegistry::Update(std::string_view server, const Payload& payload) {
  std::unique_lock lock(lock_);
  std::string key = cache_key(server, payload.Serial);
  auto found = caches_.find(key);
  // The cache is created before the members are filtered, so a payload without "data_" members
  // still leaves an empty cache, and Get() then returns an empty list instead of nothing.
  if (found == caches_.end()) {
    found = caches_.emplace(std::move(key), createCache(server, payload.Serial)).first;
  }
  DataCache& cache = *found->second;
  for (const ObjectMember& member : payload.Data) {
    if (member.Name.starts_with("data_")) {
      cache.set(member.Name, member.Value);
    }
  }
}

void DataCacheRegistry::Update(std::string_view server, std::string_view id,
                               std::span<const MemberWrite> members) {
  std::unique_lock lock(lock_);
  std::string key = cache_key(server, id);
  auto found = caches_.find(key);
  if (found == caches_.end()) {
    found = caches_.emplace(std::move(key), createCache(server, id)).first;
  }
  DataCache& cache = *found->second;
  for (const MemberWrite& member : members) {
    if (member.name.starts_with("data_")) {
      cache.set(member.name, member.value);
    }
  }
}

std::optional<std::vector<ObjectMember>> DataCacheRegistry::Get(std::string_view server,
                                                                std::string_view id) const {
  std::shared_lock lock(lock_);
  const auto found = caches_.find(cache_key(server, id));
  if (found == caches_.end()) {
    return std::nullopt;
  }
  return found->second->snapshot();
}

std::optional<CacheStats> DataCacheRegistry::stats(std::string_view server,
                                                   std::string_view id) const {
  std::shared_lock lock(lock_);
  const auto found = caches_.find(cache_key(server, id));
  if (found == caches_.end()) {
    return std::nullopt;
  }
  return found->second->stats();
}

// Both callers hold the registry lock exclusively, which keeps a device from getting two caches.
// The statistics mutex is taken second; keep that order and don't take the registry lock while
// holding it, or the two could deadlock.
std::shared_ptr<DataCache> DataCacheRegistry::createCache(std::string_view server,
                                                          std::string_view id) {
  auto cache = std::make_shared<DataCache>(cache_key(server, id), capacity_);
  {
    std::lock_guard stats_lock(stats_mutex_);
    scheduled_.push_back(Scheduled{std::chrono::steady_clock::now() + stats_interval_, cache});
  }
  stats_wakeup_.notify_all();
  return cache;
}

// One task serves the statistics of every cache, each on its own 30-minute rhythm from its
// creation, instead of a sleeping thread per cache.
void DataCacheRegistry::runStatistics(const std::stop_token& stop) {
  std::unique_lock lock(stats_mutex_);
  while (!stop.stop_requested()) {
    if (scheduled_.empty()) {
      stats_wakeup_.wait(lock, stop, [&] { return !scheduled_.empty(); });
      continue;
    }
    const auto next =
        std::min_element(scheduled_.begin(), scheduled_.end(),
                         [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    // The due time is copied because the wait releases the mutex: createCache() may then grow the
    // vector and invalidate the iterator.
    const auto due = next->due;
    const std::size_t known = scheduled_.size();
    // True means that the schedule has grown, so the earliest entry is chosen again. False means
    // that the time has come or a stop was requested, which the next check tells apart.
    if (stats_wakeup_.wait_until(lock, stop, due, [&] { return scheduled_.size() != known; })) {
      continue;  // a new cache may be due earlier
    }
    if (stop.stop_requested()) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    for (Scheduled& entry : scheduled_) {
      if (entry.due <= now) {
        log::info(format_cache_stats(entry.cache->key(), entry.cache->stats()));
        // Counting on from the old due time keeps the rhythm free of drift: with a 30-minute
        // interval, a line due at minute 30 but logged slightly late is still followed by one at
        // minute 60.
        entry.due += stats_interval_;
      }
    }
  }
}

}  // namespace lumivar::bridge
