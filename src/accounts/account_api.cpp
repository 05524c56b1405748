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

// Sends a status as the whole reply. A failure carries the status's own error text, so the wording
// of an error passed in here is what the client reads.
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
  // The reply is already written when this returns true, so the calling handler must return at
  // once and write nothing more.
  write_response(reply, Response::fail(error));
  return true;
}

// The client's address without its port: "[::1]:5000" gives "::1", "10.0.0.7:5000" "10.0.0.7".
std::string client_address(std::string_view remote) {
  // The brackets set the colons of an IPv6 address apart from the one before the port. In
  // "[::1]:5000" the "]" is at index 4, so three characters are taken from index 1.
  if (!remote.empty() && remote.front() == '[') {
    return std::string(remote.substr(1, remote.find(']') - 1));
  }
  // The last colon starts the port. A text without a colon comes back whole, because substr reads
  // npos as "to the end".
  return std::string(remote.substr(0, remote.rfind(':')));
}

// What a save of the users changes, by name and level, never by password: the users added, the
// users removed, and for each kept user the members that changed ("password" when a new one was
// given).
json::Value user_changes(const std::vector<store::User>& before,
                         const std::vector<store::User>& after) {
  json::Value added = json::Value::array();
  json::Value removed = json::Value::array();
  json::Value changed = json::Value::array();
  // Users are paired by id, not by name, so a rename shows as a change rather than a removal and
  // an addition. With ids 2 and 3 stored, posting id 2 at another level and a new user with id 0
  // gives one added, id 3 removed, and id 2 changed in "level".
  for (const store::User& user : after) {
    auto old = std::find_if(before.begin(), before.end(), [&](const store::User& b) {
      // An id of 0 marks a new user and must match nothing. A superuser's row is passed over too,
      // so posting its id reads as an addition here, though UpdateUsers refuses such a list.
      return user.ID != 0 && b.ID == user.ID && !b.IsAdmin;
    });
    if (old == before.end()) {
      added.push_back({{"name", user.Name}, {"level", user.Level}});
      continue;
    }
    json::Value members = json::Value::array();
    if (old->Name != user.Name) {
      members.push_back("name");
    }
    if (old->Level != user.Level) {
      members.push_back("level");
    }
    // There is no old password to compare with, since GetUserList empties them. A posted non-empty
    // text is itself the sign of a new one.
    if (!user.Password.empty()) {
      members.push_back("password");
    }
    if (!members.empty()) {
      changed.push_back({{"id", user.ID}, {"name", user.Name}, {"changed", std::move(members)}});
    }
  }
  for (const store::User& user : before) {
    const bool kept = std::any_of(after.begin(), after.end(),
                                  [&](const store::User& a) { return a.ID == user.ID; });
    // The stored list includes the superuser, which saving the ordinary users leaves alone, so its
    // absence from the posted list is no removal.
    if (!user.IsAdmin && !kept) {
      removed.push_back({{"name", user.Name}, {"level", user.Level}});
    }
  }
  return json::Value{{"added", std::move(added)},
                     {"removed", std::move(removed)},
                     {"changed", std::move(changed)}};
}

}  // namespace

// Takes off at most one sign, then builds the value digit by digit. "+7" and "007" give 7 and "-0"
// gives 0, while an empty text, "+", "--1", " 5" and "-5" give nothing.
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
  // The clamp holds an oversized value at 100: "1000" runs through 1, 10 and 100, then 1000 is cut
  // back to 100 and refused here. A minus sign passes only in front of zero.
  if (value > kHighestLevel || (negative && value != 0)) {
    return std::nullopt;
  }
  return value;
}

// Turns the outcome of one step into an audit event. The subject is taken over, so the caller must
// be done with it; on failure the error text joins it under "error".
void AccountApi::record(const server::Request& request, audit::Category category,
                        std::string_view type, const Status& status, json::Value&& subject) {
  if (!status) {
    subject["error"] = status.error();
  }
  audit_.record(audit::request_event(request, category, type, audit::outcome_of(status.ok()),
                                     std::move(subject)));
}

// Without a notifier this succeeds and leaves no event, so login and logout also work where no
// device can be told. Otherwise the attempt is recorded whether or not it succeeded, and the
// status goes back to the handler, which answers with its error.
Status AccountApi::tell_device(const server::Request& request, std::string_view device,
                               std::string_view server, std::uint64_t level) {
  if (!notify_) {
    return {};
  }
  Status told = notify_(device, server, level);
  record(request, audit::Category::device, "level_notified", told,
         {{"device", device}, {"server", server}, {"level", level}});
  return told;
}

void AccountApi::userList(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userList")) {
    return;
  }
  // Listing can also write: a device without accounts gets its default superuser during this call.
  auto users = accounts_.GetUserList(request.form_value("uuid"));
  if (!users) {
    write_response(reply, Response::fail(users.error()));
    return;
  }
  json::Value list = json::Value::array();
  for (const store::User& user : *users) {
    // GetUserList has already emptied the passwords, so a row can be serialised whole without
    // sending its hash.
    list.push_back(json::to_value(user));
  }
  write_response(reply, Response::ok().with("users", std::move(list)));
}

void AccountApi::userUpdate(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userUpdate")) {
    return;
  }
  const std::string uuid = request.form_value("uuid");
  // The token has to be valid for the same uuid whose users are to be replaced. It is checked
  // before "users" is parsed, so a request without it never gets as far as a parse error.
  if (!accounts_.tokens().valid(uuid, request.form_value("token"))) {
    write_response(reply, Response::fail(std::string(kSuperuserRequired)));
    record(request, audit::Category::config, "users_changed",
           make_error(std::string(kSuperuserRequired)), {{"device", uuid}});
    return;
  }
  auto users = json::read<std::vector<store::User>>(request.form_value("users"));
  if (!users) {
    write_response(reply, Response::fail(users.error()));
    record(request, audit::Category::config, "users_changed", Error{users.error()},
           {{"device", uuid}});
    return;
  }
  // Read before UpdateUsers runs, or the new list would be compared with itself. A failed read
  // does not stop the save: an empty list takes its place, and every posted user is then recorded
  // as added.
  auto before = accounts_.GetUserList(uuid);
  json::Value changes = user_changes(before ? *before : std::vector<store::User>{}, *users);
  changes["device"] = uuid;
  // The comparison is finished, so the users can be moved. When the save is refused, the event
  // still lists the changes that were asked for, with the error beside them.
  const Status updated = accounts_.UpdateUsers(uuid, std::move(*users));
  record(request, audit::Category::config, "users_changed", updated, std::move(changes));
  answer(reply, updated);
}

void AccountApi::userLogin(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userLogin")) {
    return;
  }
  const std::string level_text = request.form_value("level");
  // Needed for a superuser login too: Authenticate ignores the level there, but tell_device still
  // passes it on to the device.
  const auto level = parse_level(level_text);
  if (!level) {
    write_response(reply, Response::fail(std::string(kInvalidLevel) + level_text));
    record(request, audit::Category::access, "login", make_error("invalid level"),
           {{"device", request.form_value("uuid")}, {"level", level_text}});
    return;
  }
  const std::string uuid = request.form_value("uuid");
  const std::string server = request.form_value("server");
  log::debug("received login request: uuid " + uuid + ", server " + server + ", level " +
             std::to_string(*level));
  const bool superuser = request.form_value("is_admin") == "true";
  const std::string client = client_address(request.remote);
  // Built before the checks so that a throttled, a refused and an accepted login all record the
  // same members. Each branch that moves it away returns straight after.
  json::Value subject{{"device", uuid}, {"level", *level}, {"superuser", superuser}};
  // Asked before the password is looked at, so a locked-out attempt costs no hash. A wait of zero
  // lets the login go on.
  if (const auto wait = accounts_.throttle().begin(uuid, client); wait.count() > 0) {
    write_response(reply, Response::fail(throttled_message(wait)));
    record(request, audit::Category::access, "login_throttled", make_error("locked out"),
           std::move(subject));
    return;
  }
  const std::string password = request.form_value("password");
  if (auto checked = accounts_.Authenticate(uuid, *level, password, superuser); !checked) {
    write_response(reply, Response::fail(checked.error()));
    record(request, audit::Category::access, "login", checked, std::move(subject));
    return;
  }
  accounts_.throttle().succeeded(uuid, client);
  // Only a superuser login is compared: the same text as an ordinary user's password would say
  // nothing about the superuser's.
  const bool default_password = superuser && accounts_.IsInitialSuperuserPassword(password);
  if (superuser) {
    subject["default_password"] = default_password;
  }
  record(request, audit::Category::access, "login", {}, std::move(subject));
  // The login is already on record as accepted. If the device cannot be told, the reply is still a
  // failure and no token is issued.
  if (auto told = tell_device(request, uuid, server, *level); !told) {
    write_response(reply, Response::fail(told.error()));
    return;
  }
  Response response = Response::ok();
  if (superuser) {
    response.with("token", accounts_.tokens().issue(uuid));
    // The reply has this member only when it is true, while the audit event of a superuser login
    // also records false.
    if (default_password) {
      response.with("default_password", true);
    }
  }
  write_response(reply, response);
}

void AccountApi::userLogout(server::Request& request, server::Reply& reply) {
  if (refused_bad_form(request, reply, "userLogout")) {
    return;
  }
  const std::string uuid = request.form_value("uuid");
  const std::string server = request.form_value("server");
  // The tokens end before the device is told, so a failed notification cannot keep the superuser
  // login alive.
  if (!uuid.empty()) {
    accounts_.tokens().drop(uuid);
  }
  record(request, audit::Category::access, "logout", {}, {{"device", uuid}, {"server", server}});
  // With either value missing there is nobody to tell, and the logout still succeeds.
  if (!uuid.empty() && !server.empty()) {
    log::debug("received logout request: uuid " + uuid + ", server " + server);
    if (auto told = tell_device(request, uuid, server, 0); !told) {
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
  // An empty new password is no guess: UpdateSuperuserPassword refuses it before comparing the old
  // one, so it skips the throttle.
  if (!new_password.empty()) {
    if (const auto wait = accounts_.throttle().begin(uuid, client); wait.count() > 0) {
      write_response(reply, Response::fail(throttled_message(wait)));
      record(request, audit::Category::access, "login_throttled", make_error("locked out"),
             {{"device", uuid}, {"superuser", true}});
      return;
    }
  }
  const Status changed =
      accounts_.UpdateSuperuserPassword(uuid, request.form_value("old"), new_password);
  // Only a completed change is reported as a success. A wrong old password or a failed write is
  // not, just as a failed login is not.
  if (changed) {
    accounts_.throttle().succeeded(uuid, client);
  }
  record(request, audit::Category::config, "superuser_password_changed", changed,
         {{"device", uuid}});
  answer(reply, changed);
}

}  // namespace lumivar::accounts
