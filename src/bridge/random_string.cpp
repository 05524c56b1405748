// Random text for MQTT client ids: it names a client, it protects nothing.
#include "bridge/random_string.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace lumivar::bridge {

std::string RandomString(std::size_t n) {
  static_assert(kRandomStringAlphabet.size() == 64);
  // Seeded from the clock on each call; good enough for names, nothing depends on it beyond that.
  std::mt19937_64 generator(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  constexpr int kBitsPerChar = 6;
  constexpr int kCharsPerDraw = 64 / kBitsPerChar;
  std::string out;
  out.reserve(n);
  std::uint64_t bits = 0;
  int left = 0;
  while (out.size() < n) {
    if (left == 0) {
      bits = generator();
      left = kCharsPerDraw;
    }
    out.push_back(kRandomStringAlphabet[bits & 63U]);
    bits >>= kBitsPerChar;
    --left;
  }
  return out;
}

}  // namespace lumivar::bridge
