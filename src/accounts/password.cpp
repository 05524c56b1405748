// Stored passwords: argon2id hashes, and plain text left by older databases.
#include "accounts/password.h"

#include <sodium.h>

#include <array>

namespace lumivar::accounts {
namespace {

// Holds one of the hasher's slots for the life of a hash or a verification.
class Slot {
 public:
  explicit Slot(std::counting_semaphore<PasswordHasher::kMaxConcurrent>& slots) : slots_(slots) {
    slots_.acquire();
  }
  ~Slot() { slots_.release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::counting_semaphore<PasswordHasher::kMaxConcurrent>& slots_;
};

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digest(std::string_view text) {
  Digest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return out;
}

}  // namespace

HashLimits HashLimits::interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

HashLimits HashLimits::minimum() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

Status init_sodium() {
  if (sodium_init() < 0) {
    return make_error("libsodium could not be initialised");
  }
  return {};
}

Result<std::string> PasswordHasher::hash(std::string_view password) const {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  int rc = 0;
  {
    const Slot slot(slots_);
    rc = crypto_pwhash_str_alg(out.data(), password.data(), password.size(), limits_.opslimit,
                               limits_.memlimit, crypto_pwhash_ALG_ARGON2ID13);
  }
  if (rc != 0) {
    return make_error("failed to hash the password (out of memory?)");
  }
  return std::string(out.data());
}

bool PasswordHasher::matches(std::string_view stored, std::string_view password) const {
  if (stored.empty()) {
    return false;
  }
  if (is_hash(stored)) {
    const std::string text(stored);  // NUL-terminated for libsodium
    const Slot slot(slots_);
    return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
  }
  // Plain text of an older database. Comparing fixed-size digests keeps the time independent
  // of where the texts differ and of whether their lengths are equal.
  const Digest expected = digest(stored);
  const Digest given = digest(password);
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool PasswordHasher::is_hash(std::string_view stored) {
  return stored.starts_with(crypto_pwhash_argon2id_STRPREFIX) ||
         stored.starts_with(crypto_pwhash_argon2i_STRPREFIX);
}

}  // namespace lumivar::accounts
