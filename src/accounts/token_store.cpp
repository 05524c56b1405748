// Superuser tokens held in memory.
#include "accounts/token_store.h"

#include <sodium.h>

#include <array>
#include <iterator>

namespace lumivar::accounts {
namespace {

constexpr std::size_t kTokenBytes = 32;

}  // namespace

TokenStore::TokenStore(SteadyClock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TokenStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller must hold mutex_. Devices left without entries are removed too, and erase() supplies
// the next iterator, so the loop header has no increment.
void TokenStore::prune(std::chrono::steady_clock::time_point now) {
  for (auto device = tokens_.begin(); device != tokens_.end();) {
    std::erase_if(device->second, [now](const Entry& entry) { return entry.expires <= now; });
    device = device->second.empty() ? tokens_.erase(device) : std::next(device);
  }
}

std::string TokenStore::issue(std::string_view device) {
  std::array<unsigned char, kTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Room for 64 digits and the NUL that sodium_bin2hex writes after them.
  std::array<char, kTokenBytes * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  std::string token(hex.data());

  const std::lock_guard lock(mutex_);
  const auto at = now();
  // Must precede the lookup below: pruning could erase this device's list and leave the reference
  // dangling.
  prune(at);
  auto& entries = tokens_[std::string(device)];
  // Entries stand in order of issue, so the first is the oldest; at 16 it makes way for the new
  // one.
  if (entries.size() >= kMaxPerDevice) {
    entries.erase(entries.begin());
  }
  entries.push_back(Entry{token, at + kLifetime});
  return token;
}

bool TokenStore::valid(std::string_view device, std::string_view token) {
  // sodium_memcmp reads token.size() bytes from both sides, so only the length of issued tokens
  // may pass.
  if (token.size() != kTokenBytes * 2) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  const auto at = now();
  const auto found = tokens_.find(device);
  if (found == tokens_.end()) {
    return false;
  }
  bool match = false;
  for (const Entry& entry : found->second) {
    // Every entry is compared, so the time does not tell which one matched.
    const bool same = sodium_memcmp(entry.token.data(), token.data(), token.size()) == 0;
    // Expired entries can stay until the next issue(), so expiry is tested here too.
    match = match || (same && entry.expires > at);
  }
  return match;
}

void TokenStore::drop(std::string_view device) {
  const std::lock_guard lock(mutex_);
  if (const auto found = tokens_.find(device); found != tokens_.end()) {
    tokens_.erase(found);
  }
}

}  // namespace lumivar::accounts
