// Stored passwords: argon2id hashes made with libsodium, and the comparison of a typed password
// with a stored value, which may also be the plain text of a database from an older version.
#pragma once

#include <cstddef>
#include <semaphore>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::accounts {

// The work factor of new hashes. Existing hashes carry their own and are checked with it.
struct HashLimits {
  unsigned long long opslimit = 0;
  std::size_t memlimit = 0;

  // libsodium's interactive limits (64 MiB, 2 passes): what the installation uses.
  static HashLimits interactive();
  // The smallest limits libsodium accepts; for test runs only, where hashing dominates.
  static HashLimits minimum();

  friend bool operator==(const HashLimits&, const HashLimits&) = default;
};

// Makes libsodium usable; safe to call from any thread and more than once.
Status init_sodium();

class PasswordHasher {
 public:
  // At most this many hashes are computed at once, each holding `memlimit` bytes, so that a
  // burst of logins cannot take the machine's memory.
  static constexpr std::ptrdiff_t kMaxConcurrent = 4;

  // init_sodium() must have succeeded.
  explicit PasswordHasher(HashLimits limits) : limits_(limits) {}

  // A salted argon2id hash in libsodium's text form ("$argon2id$v=19$m=...").
  Result<std::string> hash(std::string_view password) const;

  // Whether `password` is the one `stored` stands for: a hash is verified, any other non-empty
  // value is compared as plain text in constant time. An empty stored value matches nothing.
  bool matches(std::string_view stored, std::string_view password) const;

  // Whether a stored value is in hash form rather than plain text of an older database.
  static bool is_hash(std::string_view stored);

  const HashLimits& limits() const { return limits_; }

 private:
  HashLimits limits_;
  mutable std::counting_semaphore<kMaxConcurrent> slots_{kMaxConcurrent};
};

}  // namespace lumivar::accounts
