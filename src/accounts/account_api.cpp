// The HTTP routes of the accounts.
#include "accounts/account_api.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/logger.h"
#include "json/binding.h"
#include "server/reply.h"

namespace lumivar::accounts {
namespace {

namespace http = server::http;
using server::Response;

void answer(server::Reply& reply, const Status& status) {
  write_response(reply, status ? Response::ok() : Response::fail(status.error()));
}

// A form that could not be decoded is refused whole: a value lost to a bad escape would read as
// empty and draw a misleading answer, such as "密码错误" for a mangled password. The log line
// leaves the decoder's text out, which may quote bytes of a password or token.
bool refused_bad_form(server::Request& request, server::Reply& reply, std::string_view handler) {
  const std::string& error = request.form_error();
  if (error.empty()) {
    return false;
  }
  log::error("request form of " + std::string(handler) + " could not be decoded; refused");
  write_response(reply, Response::fail(error));
  return true;
}

// The client's address without its port: "[::1]:5000" gives "::1", "10.0.0.7:5000" "10.0.0.7".
std::string client_address(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    return std::string(remote.substr(1, remote.find(']') - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

}  // namespace

std::optional<std::uint64_t> parse_level(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Past the highest level the exact value no longer matters; stopping there avoids overflow.
    value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kHighestLevel + 1);
  }
  if (value > kHighestLevel || (negative && value != 0)) {
    return std::nullopt;
  }
  return value;
}

Status AccountApi::tell_device(std::string_view device, std::string_view server,
                               std::uint64_t level) {
  return notify_ ? notify_(device, server, level) : Status{};
}

void AccountApi::userList(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userList")) {
    return;
  }
  auto users = accounts_.GetUserList(request.form_value("uuid"));
  if (!users) {
    write_response(reply, Response::fail(users.error()));
    return;
  }
  json::Value list = json::Value::array();
  for (const store::User& user : *users) {
    list.push_back(json::to_value(user));
  }
  write_response(reply, Response::ok().with("users", std::move(list)));
}

void AccountApi::userUpdate(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userUpdate")) {
    return;
  }
  const std::string uuid = request.form_value("uuid");
  if (!accounts_.tokens().valid(uuid, request.form_value("token"))) {
    write_response(reply, Response::fail(std::string(kSuperuserRequired)));
    return;
  }
  auto users = json::read<std::vector<store::User>>(request.form_value("users"));
  if (!users) {
    write_response(reply, Response::fail(users.error()));
    return;
  }
  answer(reply, accounts_.UpdateUsers(uuid, std::move(*users)));
}

void AccountApi::userLogin(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userLogin")) {
    return;
  }
  const std::string level_text = request.form_value("level");
  const auto level = parse_level(level_text);
  if (!level) {
    write_response(reply, Response::fail(std::string(kInvalidLevel) + level_text));
    return;
  }
  const std::string uuid = request.form_value("uuid");
  const std::string server = request.form_value("server");
  log::debug("received login request: uuid " + uuid + ", server " + server + ", level " +
             std::to_string(*level));
  const bool superuser = request.form_value("is_admin") == "true";
  const std::string client = client_address(request.remote);
  if (const auto wait = accounts_.throttle().begin(uuid, client); wait.count() > 0) {
    write_response(reply, Response::fail(throttled_message(wait)));
    return;
  }
  if (auto checked =
          accounts_.Authenticate(uuid, *level, request.form_value("password"), superuser);
      !checked) {
    write_response(reply, Response::fail(checked.error()));
    return;
  }
  accounts_.throttle().succeeded(uuid, client);
  if (auto told = tell_device(uuid, server, *level); !told) {
    write_response(reply, Response::fail(told.error()));
    return;
  }
  Response response = Response::ok();
  if (superuser) {
    response.with("token", accounts_.tokens().issue(uuid));
  }
  write_response(reply, response);
}

void AccountApi::userLogout(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userLogout")) {
    return;
  }
  const std::string uuid = request.form_value("uuid");
  const std::string server = request.form_value("server");
  if (!uuid.empty()) {
    accounts_.tokens().drop(uuid);
  }
  if (!uuid.empty() && !server.empty()) {
    log::debug("received logout request: uuid " + uuid + ", server " + server);
    if (auto told = tell_device(uuid, server, 0); !told) {
      write_response(reply, Response::fail(told.error()));
      return;
    }
  }
  write_response(reply, Response::ok());
}

void AccountApi::userChangePassword(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userChangePassword")) {
    return;
  }
  const std::string uuid = request.form_value("uuid");
  log::debug("received change password request: uuid " + uuid);
  const std::string new_password = request.form_value("new");
  // The old password is a guess like a login's and counts with them, once it is looked at.
  const std::string client = client_address(request.remote);
  if (!new_password.empty()) {
    if (const auto wait = accounts_.throttle().begin(uuid, client); wait.count() > 0) {
      write_response(reply, Response::fail(throttled_message(wait)));
      return;
    }
  }
  const Status changed =
      accounts_.UpdateSuperuserPassword(uuid, request.form_value("old"), new_password);
  if (changed) {
    accounts_.throttle().succeeded(uuid, client);
  }
  answer(reply, changed);
}

}  // namespace lumivar::accounts
