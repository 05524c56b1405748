// Password guessing is slowed per device and client address.
#include "accounts/login_throttle.h"

#include <algorithm>

namespace lumivar::accounts {
namespace {

// The NUL keeps pairs apart that would otherwise join alike, such as "ab" with "c" and "a" with
// "bc".
std::string key_of(std::string_view device, std::string_view client) {
  std::string key(device);
  key += '\0';
  key += client;
  return key;
}

}  // namespace

std::chrono::steady_clock::time_point LoginThrottle::Record::ends() const {
  return locks == 0 ? last_failure + kWindow : locked_until + kLongestLock;
}

LoginThrottle::LoginThrottle(SteadyClock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

LoginThrottle::Duration LoginThrottle::begin(std::string_view device, std::string_view client) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = records_.find(key_of(device, client));
  // A record that has ended is dropped before use, so the pair starts afresh with no locks
  // counted.
  if (found != records_.end() && found->second.ends() <= now) {
    records_.erase(found);
    found = records_.end();
  }
  if (found == records_.end()) {
    // Runs before the insertion, so the new record, whose times are still unset, cannot itself be
    // the one evicted.
    make_room(now);
    found = records_.emplace(key_of(device, client), Record{}).first;
  }
  Record& record = found->second;
  if (record.locked_until > now) {
    return record.locked_until - now;
  }
  // The fifth failure fills slot 4 and raises failures to 5; slot 0, the next to be overwritten,
  // then holds the first one.
  record.recent[record.failures % kFailures] = now;
  ++record.failures;
  record.last_failure = now;
  // The oldest of the last kFailures failures, once there are that many.
  const auto oldest = record.recent[record.failures % kFailures];
  if (record.locks > 0 || (record.failures >= kFailures && now - oldest < kWindow)) {
    // With locks at 0, 1, 2, 3 and 4 this gives 30, 60, 120, 240 and 480 seconds; at 5, 960 is cut
    // to 900.
    const auto lock = std::min<Duration>(
        kFirstLock * (1LL << std::min<std::size_t>(record.locks, 30)), kLongestLock);
    record.locked_until = now + lock;
    ++record.locks;
  }
  // Zero even when a lock was just set: this attempt still goes ahead, and the lock meets the next
  // one.
  return Duration::zero();
}

void LoginThrottle::succeeded(std::string_view device, std::string_view client) {
  std::lock_guard lock(mutex_);
  if (auto found = records_.find(key_of(device, client)); found != records_.end()) {
    records_.erase(found);
  }
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// The caller must hold mutex_. Ended records go first; only if that frees no place is a live one
// evicted.
void LoginThrottle::make_room(std::chrono::steady_clock::time_point now) {
  if (records_.size() < kCapacity) {
    return;
  }
  std::erase_if(records_, [now](const auto& entry) { return entry.second.ends() <= now; });
  if (records_.size() < kCapacity) {
    return;
  }
  records_.erase(std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.ends() < b.second.ends(); }));
}

std::string throttled_message(LoginThrottle::Duration wait) {
  // Rounding up turns 1.2 seconds into 2, and the floor of 1 below covers a zero wait.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return "密码错误次数过多，请" + std::to_string(std::max<long long>(seconds, 1)) + "秒后再试";
}

}  // namespace lumivar::accounts
