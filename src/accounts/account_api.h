// The HTTP routes of the accounts: the user list, saving users, login, logout and the superuser
// password. Every reply is the envelope with status 200; a request whose form cannot be decoded
// is refused with the decoder's text before any value is looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "accounts/accounts.h"
#include "audit/audit.h"
#include "server/http.h"
#include "server/router.h"

namespace lumivar::accounts {

inline constexpr std::string_view kSuperuserRequired = "需要超级管理员登录";
// Followed by the "level" text as received.
inline constexpr std::string_view kInvalidLevel = "无效的用户等级：";

// Tells a device the level now in force (0 after a logout): queues the notification for the
// device writer and returns at once, with an error when it could not be queued. An empty notifier
// tells nobody.
using Notifier =
    std::function<Status(std::string_view device_id, std::string_view server, std::uint64_t level)>;

// A login level: an optional sign, then decimal digits, with a value from 0 to 99.
std::optional<std::uint64_t> parse_level(std::string_view text);

class AccountApi {
 public:
  // `accounts` and `audit` must outlive the object.
  AccountApi(Accounts& accounts, Notifier notify, audit::Audit& audit)
      : accounts_(accounts), notify_(std::move(notify)), audit_(audit) {}

  void userList(server::Request& request, server::Reply& reply);
  // Needs the form field "token" of a superuser login of that "uuid".
  void userUpdate(server::Request& request, server::Reply& reply);
  // A superuser login also answers data.token, and data.default_password true while the
  // device's superuser password is still the initial one.
  void userLogin(server::Request& request, server::Reply& reply);
  // Also ends the device's superuser tokens.
  void userLogout(server::Request& request, server::Reply& reply);
  void userChangePassword(server::Request& request, server::Reply& reply);

 private:
  Status tell_device(const server::Request& request, std::string_view device,
                     std::string_view server, std::uint64_t level);
  void record(const server::Request& request, audit::Category category, std::string_view type,
              const Status& status, json::Value&& subject);

  Accounts& accounts_;
  Notifier notify_;
  audit::Audit& audit_;
};

}  // namespace lumivar::accounts
