// Superuser tokens: proof, for the requests that change a device's accounts, that a superuser of
// that device has logged in. Held in memory only; a restart ends them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::accounts {

// The time base of token lifetimes; the steady clock unless a test supplies one.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class TokenStore {
 public:
  static constexpr std::chrono::hours kLifetime{12};
  // A device keeps its newest tokens only, so repeated logins cannot grow the store.
  static constexpr std::size_t kMaxPerDevice = 16;

  explicit TokenStore(SteadyClock clock = {});

  // A new unguessable token (64 hexadecimal digits from the system's random source) for
  // `device`, valid for kLifetime.
  std::string issue(std::string_view device);

  // Whether `token` was issued for `device` and is neither expired nor dropped. Compared in
  // constant time.
  bool valid(std::string_view device, std::string_view token);

  // Ends every token of `device` (a logout of that device).
  void drop(std::string_view device);

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expires;
  };

  std::chrono::steady_clock::time_point now() const;
  void prune(std::chrono::steady_clock::time_point now);

  SteadyClock clock_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> tokens_;
};

}  // namespace lumivar::accounts
