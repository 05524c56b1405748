// Password guessing is slowed per device and client address: after a few failures in a short
// time, further attempts are refused for a while that doubles with each new failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "accounts/token_store.h"

namespace lumivar::accounts {

class LoginThrottle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // This many failures within kWindow start the first lock.
  static constexpr std::size_t kFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  // The first lock; each further failure doubles it, up to kLongestLock.
  static constexpr std::chrono::seconds kFirstLock{30};
  static constexpr std::chrono::minutes kLongestLock{15};
  // The pairs of device and client kept at most; beyond it the one whose record would end first
  // is forgotten. Records end by themselves: kWindow after the last failure without a lock,
  // kLongestLock after the lock has run out.
  static constexpr std::size_t kCapacity = 4096;

  explicit LoginThrottle(SteadyClock clock = {});

  // Starts a password check of `device` by `client`: zero when it may go ahead, which counts it
  // as a failure until succeeded() says otherwise (so that concurrent guesses are counted before
  // their hashes are computed); otherwise how long the pair stays locked, and nothing is counted.
  Duration begin(std::string_view device, std::string_view client);
  // The check begun for this pair succeeded: its record is forgotten.
  void succeeded(std::string_view device, std::string_view client);

  std::size_t size() const;

 private:
  struct Record {
    std::chrono::steady_clock::time_point recent[kFailures]{};  // ring of the last failures
    std::size_t failures = 0;                                   // since the record began
    std::size_t locks = 0;                                      // locks in this streak
    std::chrono::steady_clock::time_point locked_until{};
    std::chrono::steady_clock::time_point last_failure{};

    std::chrono::steady_clock::time_point ends() const;
  };

  void make_room(std::chrono::steady_clock::time_point now);

  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;  // by device, NUL, client
};

// The refusal of a locked pair: how long to wait, in whole seconds rounded up.
std::string throttled_message(LoginThrottle::Duration wait);

}  // namespace lumivar::accounts
