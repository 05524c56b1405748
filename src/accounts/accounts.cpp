// The accounts of each device.
#include "accounts/accounts.h"

#include <sodium.h>

#include <limits>
#include <utility>

#include "app/logger.h"

namespace lumivar::accounts {
namespace {

using store::Condition;
using store::Query;
using store::User;

constexpr std::string_view kMinimumLimits = "minimum";
constexpr std::string_view kInteractiveLimits = "interactive";

std::string id_text(std::uint64_t id) {
  return std::to_string(id);
}

// 64 hexadecimal digits from the system's random source.
std::string random_text() {
  // 32 bytes become 64 digits, and the buffer has one more character for the terminating zero that
  // sodium_bin2hex writes.
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace

// Unset and empty variables leave the defaults of AccountSettings in place. "interactive" needs no
// branch of its own because it is that default, and an unknown name is refused rather than
// replaced by it, so a misspelt value shows up at start-up.
Result<AccountSettings> settings_from_environment(const EnvLookup& lookup) {
  AccountSettings settings;
  if (const char* password = lookup(kSuperuserPasswordVariable);
      password != nullptr && *password != '\0') {
    settings.initial_superuser_password = password;
  }
  const char* limits = lookup(kHashLimitsVariable);
  const std::string_view name = limits != nullptr ? limits : "";
  if (name == kMinimumLimits) {
    settings.limits = HashLimits::minimum();
  } else if (!name.empty() && name != kInteractiveLimits) {
    return make_error(std::string(kHashLimitsVariable) + " must be \"interactive\" or \"minimum\"");
  }
  return settings;
}

// libsodium has to be ready before hashing or random bytes are asked for, and a constructor could
// not return the failure as a Result. Objects should therefore be made here rather than through
// the constructor.
Result<std::unique_ptr<Accounts>> Accounts::create(store::Database& database,
                                                   AccountSettings settings,
                                                   SteadyClock token_clock) {
  if (auto ready = init_sodium(); !ready) {
    return Error{ready.error()};
  }
  return std::make_unique<Accounts>(database, std::move(settings), std::move(token_clock));
}

// The order of the members matters. hasher_ reads the limits from settings_, which must already be
// filled, and tokens_ copies the clock before throttle_ moves it away.
Accounts::Accounts(store::Database& database, AccountSettings settings, SteadyClock token_clock)
    : database_(database),
      settings_(std::move(settings)),
      hasher_(settings_.limits),
      tokens_(token_clock),
      throttle_(std::move(token_clock)) {}

// The query narrows the accounts by device and by role or level, then each candidate's hash is
// tried in turn. Several users may share a level, so the password alone decides which of them it
// is, and the caller is not told.
Status Accounts::Authenticate(std::string_view device, std::uint64_t level,
                              std::string_view password, bool superuser) {
  Query query{.where = {Condition("uuid", device)}};
  if (superuser) {
    query.where.emplace_back("is_admin", true);
  } else {
    query.where.emplace_back("level", level);
  }
  auto candidates = database_.list<User>(query);
  if (!candidates) {
    return make_error(std::string(kWrongPassword));
  }
  if (candidates->empty()) {
    // Concurrent first callers wait here until the hash is made, after which stand_in_ is only
    // read and needs no lock. The result of the comparison is dropped: it is made for its
    // duration, and the login fails either way.
    std::call_once(stand_in_made_, [this] {
      auto made = hasher_.hash(random_text());
      stand_in_ = made ? std::move(*made) : std::string();
    });
    (void)hasher_.matches(stand_in_, password);
    return make_error(std::string(kWrongPassword));
  }
  for (const User& user : *candidates) {
    if (hasher_.matches(user.Password, password)) {
      return {};
    }
  }
  return make_error(std::string(kWrongPassword));
}

// sodium_memcmp reads the same number of bytes from both texts, so the sizes must be compared
// first. The built-in default is tried as well because a device's superuser may have been created
// in a run where no other initial password was set.
bool Accounts::IsInitialSuperuserPassword(std::string_view password) const {
  auto same = [password](std::string_view other) {
    return other.size() == password.size() &&
           sodium_memcmp(other.data(), password.data(), password.size()) == 0;
  };
  return same(settings_.initial_superuser_password) || same(kDefaultSuperuserPassword);
}

Result<std::vector<User>> Accounts::GetUserList(std::string_view device) {
  auto users = database_.list<User>(Query{.where = {Condition("uuid", device)}});
  if (!users) {
    return Error{users.error()};
  }
  // Left unlocked at first, so a device that already has accounts never waits for the mutex. Once
  // taken, it is held until the function returns, past the save, so a second listing finds the row
  // instead of writing another.
  std::unique_lock creating(superuser_creation_, std::defer_lock);
  if (users->empty()) {
    // Listed again under the lock: a listing that ran at the same time may have written it.
    creating.lock();
    users = database_.list<User>(Query{.where = {Condition("uuid", device)}});
    if (!users) {
      return Error{users.error()};
    }
  }
  if (users->empty()) {
    User superuser;
    superuser.UUID = std::string(device);
    superuser.Name = std::string(kDefaultSuperuserName);
    superuser.Level = kDefaultSuperuserLevel;
    superuser.IsAdmin = true;
    Status saved;
    if (auto hashed = hasher_.hash(settings_.initial_superuser_password); !hashed) {
      saved = Error{hashed.error()};
    } else {
      superuser.Password = std::move(*hashed);
      saved = database_.save(superuser);
    }
    if (!saved) {
      log::error("failed to create default superuser: " + saved.error());
      // An id of 0 tells the caller that this superuser exists only in the answer. The next
      // listing finds the device still empty and tries again.
      superuser.ID = 0;
    }
    users->push_back(std::move(superuser));
  }
  // Runs for every path that returns users, including the superuser just created, whose hash is
  // still in the row.
  for (User& user : *users) {
    user.Password.clear();
  }
  return users;
}

Status Accounts::UpdateUsers(std::string_view device, std::vector<User> users) {
  // Everything is checked and prepared before the first write, so a refusal changes nothing.
  constexpr auto kLargestId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (User& user : users) {
    if (user.Name.empty()) {
      return make_error("用户名称不能为空，未保存任何修改");
    }
    if (user.Level > kHighestLevel) {
      return make_error("用户 " + user.Name + " 的等级 " + std::to_string(user.Level) +
                        " 无效（应为0到" + std::to_string(kHighestLevel) + "），未保存任何修改");
    }
    // Refuses ids beyond the largest signed 64-bit value before one reaches a query.
    if (user.ID > kLargestId) {
      return make_error("用户ID " + id_text(user.ID) + " 无效，未保存任何修改");
    }
    if (user.ID != 0) {
      // Removed rows count too: reviving another device's row would hand it to this device.
      auto row = database_.first<User>(
          Query{.where = {Condition("id", user.ID)}, .include_removed = true});
      // A missing row is a wrong id and gets its own message below; any other error is a failure
      // of the store and is passed on as it is.
      if (!row && !store::is_record_not_found(row.error())) {
        return Error{row.error()};
      }
      // An id of no row would be stored as given, however large: ids are the table's to give.
      if (!row) {
        return make_error("用户ID " + id_text(user.ID) + " 不存在，未保存任何修改");
      }
      if (row->UUID != device) {
        return make_error("用户ID " + id_text(user.ID) + " 属于其他设备，未保存任何修改");
      }
      if (row->IsAdmin) {
        return make_error("用户ID " + id_text(user.ID) + " 是超级管理员账户，未保存任何修改");
      }
      // The stored text is already a hash. The continue keeps it from being hashed again below,
      // which would lock the user out.
      if (user.Password.empty()) {
        user.Password = row->Password;
        continue;
      }
    }
    if (!user.Password.empty()) {
      auto hashed = hasher_.hash(user.Password);
      if (!hashed) {
        return Error{hashed.error()};
      }
      user.Password = std::move(*hashed);
    }
  }
  // Device and role are set here for every user, whatever was posted, so a list cannot create a
  // superuser or place a user on another device.
  for (User& user : users) {
    user.UUID = std::string(device);
    user.IsAdmin = false;
  }

  // The superuser is left out of the removal, so an empty list cannot remove it. Finding nothing
  // to remove is normal for a device that has no ordinary users yet. Kept users are removed too
  // and come back with the save, which is why their passwords were copied above.
  auto removed = database_.remove<User>(
      Query{.where = {Condition("uuid", device), Condition("is_admin", false)}});
  if (!removed && !store::is_record_not_found(removed.error())) {
    return Error{removed.error()};
  }
  if (users.empty()) {
    return {};
  }
  return database_.save_list(users);
}

Status Accounts::UpdateSuperuserPassword(std::string_view device, std::string_view old_password,
                                         std::string_view new_password) {
  // Comes before the old password is compared; AccountApi relies on this order when it lets an
  // empty new password past the throttle.
  if (new_password.empty()) {
    return make_error(std::string(kNewPasswordEmpty));
  }
  // The 0 only fills the level parameter, which is ignored for a superuser. A failed lookup also
  // ends here, as Authenticate reports it like a wrong password.
  if (!Authenticate(device, 0, old_password, true)) {
    return make_error(std::string(kOldPasswordWrong));
  }
  auto hashed = hasher_.hash(new_password);
  if (!hashed) {
    return Error{hashed.error()};
  }
  // Only the "password" column is named in the update, so the other, unset members of this row
  // never reach the table.
  User source;
  source.Password = std::move(*hashed);
  auto updated =
      database_.update(source, {"password"},
                       Query{.where = {Condition("uuid", device), Condition("is_admin", true)}});
  if (!updated) {
    return Error{updated.error()};
  }
  return {};
}

}  // namespace lumivar::accounts
