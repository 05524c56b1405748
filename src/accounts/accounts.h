// The accounts of each device: login checks, the user list with its default superuser, saving
// the ordinary users, and the superuser password. One object, created at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/login_throttle.h"
#include "accounts/password.h"
#include "accounts/token_store.h"
#include "app/result.h"
#include "store/database.h"
#include "store/rows.h"

namespace lumivar::accounts {

// Replies of the account checks, as the toolbar shows them.
inline constexpr std::string_view kWrongPassword = "密码错误";
inline constexpr std::string_view kNewPasswordEmpty = "新密码不能为空";
inline constexpr std::string_view kOldPasswordWrong = "旧密码验证失败";

inline constexpr std::string_view kDefaultSuperuserName = "超级管理员";
inline constexpr std::uint64_t kDefaultSuperuserLevel = 99;
// Logins accept levels 0 to this; saving users keeps to the same range.
inline constexpr std::uint64_t kHighestLevel = 99;

// The installation's settings, read once at start-up.
inline constexpr std::string_view kDefaultSuperuserPassword = "tovek418";
// The initial superuser password; unset or empty: kDefaultSuperuserPassword.
inline constexpr const char* kSuperuserPasswordVariable = "LUMIVAR_SUPERUSER_PASSWORD";
// "interactive" (unset or empty) or "minimum"; the latter only for test runs.
inline constexpr const char* kHashLimitsVariable = "LUMIVAR_PASSWORD_HASH_LIMITS";

struct AccountSettings {
  std::string initial_superuser_password{kDefaultSuperuserPassword};
  HashLimits limits = HashLimits::interactive();
};

// Looks a variable up; nullptr when unset. ::getenv in the program.
using EnvLookup = std::function<const char*(const char*)>;

// The settings from the environment; an unknown hash-limits value is an error.
Result<AccountSettings> settings_from_environment(const EnvLookup& lookup);

class Accounts {
 public:
  // Initialises libsodium. `database` must outlive the object.
  static Result<std::unique_ptr<Accounts>> create(store::Database& database,
                                                  AccountSettings settings,
                                                  SteadyClock token_clock = {});

  Accounts(store::Database& database, AccountSettings settings, SteadyClock token_clock);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Succeeds when a live account of `device` has this password: any superuser when `superuser`
  // is set (the level is then not looked at), otherwise any account of that level. Fails with
  // kWrongPassword, also when the lookup fails. Without any account to check, the password is
  // checked against a stand-in hash, so that an unknown device takes as long as a known one.
  Status Authenticate(std::string_view device, std::uint64_t level, std::string_view password,
                      bool superuser);

  // The live accounts of `device` by ascending id, passwords always empty. A device without
  // accounts first gets its default superuser, once even when listings of it run at once; when
  // that cannot be written it is still listed, unsaved (id 0), and the failure is logged.
  Result<std::vector<store::User>> GetUserList(std::string_view device);

  // Replaces the ordinary users of `device` by `users`. Every posted user needs a name and a
  // level from 0 to kHighestLevel (one that no login accepts would lock the user out), and every
  // posted id must name an ordinary user of this device (live or removed), or be absent (0: a
  // new user); otherwise nothing is written. Posted users are stored as ordinary users of `device`;
  // a posted id with an empty password keeps the stored password, a non-empty one is stored hashed.
  // An empty list removes them all.
  Status UpdateUsers(std::string_view device, std::vector<store::User> users);

  // Sets the password of every live superuser of `device` after checking `old_password`.
  Status UpdateSuperuserPassword(std::string_view device, std::string_view old_password,
                                 std::string_view new_password);

  // Whether `password` is one a device's superuser starts with: the installation's initial
  // superuser password or the built-in default. Asked after a successful superuser login with
  // that text, whose hash check has just compared the stored hash with it, this tells whether the
  // default is still in use without a second hash and without a flag that could drift.
  bool IsInitialSuperuserPassword(std::string_view password) const;

  TokenStore& tokens() { return tokens_; }
  LoginThrottle& throttle() { return throttle_; }
  const PasswordHasher& hasher() const { return hasher_; }

 private:
  store::Database& database_;
  AccountSettings settings_;
  PasswordHasher hasher_;
  TokenStore tokens_;
  LoginThrottle throttle_;
  // Held from a new device's empty listing to the write of its default superuser.
  std::mutex superuser_creation_;
  // A hash of no password anyone knows, made on first use with the installation's limits.
  std::once_flag stand_in_made_;
  std::string stand_in_;
};

}  // namespace lumivar::accounts
