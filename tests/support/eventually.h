// Waiting for a condition in tests: polls until it holds or the limit has passed. The limit only
// bounds how long a broken test hangs; it never measures speed.
#pragma once

#include <chrono>
#include <thread>

namespace lumivar::test {

inline constexpr std::chrono::seconds kEventuallyLimit{30};

template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumivar::test
