// The account routes' handlers with a recording notifier: replies, the level check, who is told
// what, and the superuser token that guards saving users.
#include "accounts/account_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "accounts_fixture.h"
#include "support/http_client.h"

namespace lumivar::accounts::testing {
namespace {

using Json = nlohmann::json;
using Fields = test::FormFields;

// Calls the account handlers in process with hand-built requests and checks their JSON replies,
// the notifications to devices, the audit events, the log lines and the stored users. Requests go
// from login() or update() through call() to call_raw(), which runs the handler and parses its
// reply. The notifier passed to the API appends to `told_`, and tests steer the rest through
// `remote_`, `notify_error_` and the clock `now_`. A device has no account until its users are
// listed, so tests list them before they log in.
struct Told {
  std::string device;
  std::string server;
  std::uint64_t level;
  friend bool operator==(const Told&, const Told&) = default;
};

// GoogleTest builds a new fixture object for each test, so the recorded calls and events start out
// empty and a changed address or error does not carry over.
class AccountApiTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    api_ = std::make_unique<AccountApi>(
        accounts(),
        [this](std::string_view device, std::string_view server, std::uint64_t level) -> Status {
          // Recorded before the error is returned, so a test with a failing notifier still sees
          // what the handler tried to tell.
          told_.push_back(Told{std::string(device), std::string(server), level});
          if (!notify_error_.empty()) {
            return make_error(notify_error_);
          }
          return {};
        },
        audit_);
  }

  using Handler = void (AccountApi::*)(server::Request&, server::Reply&);

  // A POST carries the fields in its body and has an empty query; a GET carries them in the query
  // and has no body.
  Json call(Handler handler, const Fields& fields, bool post = true) {
    const std::string form = test::form_urlencode(fields);
    return post ? call_raw(handler, form, "") : call_raw(handler, std::nullopt, form);
  }

  // A POST with this URL-encoded body, or a GET without body; both with this URL query.
  Json call_raw(Handler handler, const std::optional<std::string>& body, const std::string& query) {
    server::Request request;
    request.remote = remote_;
    request.query = query;
    // An empty string is still a POST; only nullopt makes a GET.
    if (body) {
      request.method = server::http::verb::post;
      request.headers.set("Content-Type", "application/x-www-form-urlencoded");
      request.body = *body;
    } else {
      request.method = server::http::verb::get;
    }
    server::Reply reply;
    ((*api_).*handler)(request, reply);
    // Refusals are answered with status 200 as well; tests tell them apart by `success` and
    // `message`.
    EXPECT_EQ(reply.status, server::http::status::ok);
    // std::get throws if the body holds another alternative, and parse throws on text that is not
    // JSON, so either one fails the test.
    return Json::parse(std::get<std::string>(reply.body));
  }

  // The level is passed as text so that tests can send values that are not numbers. `superuser`
  // becomes the exact word "true" or "false".
  Json login(const std::string& level, const std::string& password, bool superuser,
             const std::string& device = "DEV") {
    return call(&AccountApi::userLogin, {{"uuid", device},
                                         {"server", "10.0.0.2:1883"},
                                         {"level", level},
                                         {"password", password},
                                         {"is_admin", superuser ? "true" : "false"}});
  }

  // Logs the default superuser of `device` in and gives its token.
  std::string superuser_token(const std::string& device = "DEV") {
    EXPECT_TRUE(accounts().GetUserList(device));  // creates the default superuser
    // This is a real login through the handler, so it also leaves an entry in `told_` and in the
    // audit events. Tests that count those have to clear them afterwards.
    Json reply = login("99", kInitial, true, device);
    EXPECT_EQ(reply["success"], true) << reply;
    return reply["data"].value("token", "");
  }

  // `users` is sent as given, not built from objects, so tests can send broken JSON.
  Json update(const std::string& token, const std::string& users,
              const std::string& device = "DEV") {
    return call(&AccountApi::userUpdate, {{"uuid", device}, {"users", users}, {"token", token}});
  }

  // Keeps what the handlers record.
  struct RecordingAudit final : audit::Audit {
    void record(audit::Event event) override { events.push_back(std::move(event)); }
    std::vector<audit::Event> events;
  };
  // Declared before `api_` and therefore destroyed after it, as the handlers write into this
  // object.
  RecordingAudit audit_;
  std::unique_ptr<AccountApi> api_;
  std::vector<Told> told_;
  // Address and port of the client. The throttle for wrong passwords counts per client address, so
  // a test changes this to start with a clean count.
  std::string remote_ = "10.0.0.9:40000";
  std::string notify_error_;  // the notifier fails with it when set
};

TEST(LoginLevel, DecimalIntegersFromZeroToNinetyNine) {
  // The grammar is one optional sign followed by decimal digits and nothing else. The range
  // applies to the value, not to the length: "007" is 7 and "-0" is 0, but "100" is refused. The
  // long row of nines must be refused rather than wrap round, and the last case is a full-width
  // zero, which is not an ASCII digit.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"5", 5},
      {"99", 99},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"100", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"1e1", std::nullopt},
      {"0x5", std::nullopt},
      {"++5", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"０", std::nullopt}};
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(parse_level(text), level) << "\"" << text << "\"";
  }
}

TEST_F(AccountApiTest, TheUserListNeverCarriesPasswordsWhateverIsAdminSays) {
  for (const std::string is_admin : {"true", "false", ""}) {
    // The listing itself creates the default superuser on the first round; the later rounds must
    // find that one and not add another.
    Json reply = call(&AccountApi::userList, {{"uuid", "DEV"}, {"is_admin", is_admin}}, false);
    ASSERT_EQ(reply["success"], true) << reply;
    ASSERT_EQ(reply["data"]["users"].size(), 1U) << reply;
    const Json& user = reply["data"]["users"][0];
    EXPECT_EQ(user["name"], "超级管理员");
    EXPECT_EQ(user["level"], 99);
    EXPECT_EQ(user["is_admin"], true);
    // The member is still present, only emptied.
    EXPECT_EQ(user["password"], "");
    EXPECT_EQ(user["uuid"], "DEV");
    EXPECT_TRUE(user["deleted_at"].is_null());
  }
}

// DEV has no account yet, and still the answer is about the level and not about a wrong password,
// so the level is checked first. The sixth refusal does not meet the throttle either, which locks
// after five wrong passwords. The text comes back untrimmed, as " 5" shows.
TEST_F(AccountApiTest, BadLevelsAreRefusedWithTheTextAsSentBeforeThePasswordIsLookedAt) {
  for (const std::string level : {"100", "-1", "abc", "", " 5", "1.5"}) {
    Json reply = login(level, kInitial, true);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "无效的用户等级：" + level);
    EXPECT_FALSE(reply.contains("data"));
  }
  EXPECT_TRUE(told_.empty());
}

TEST_F(AccountApiTest, ASuccessfulLoginTellsTheDeviceTheRequestedLevel) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {[] {
                                       store::User u;
                                       u.Name = "op";
                                       u.Level = 5;
                                       u.Password = "five";
                                       return u;
                                     }()}));
  Json ordinary = login("5", "five", false);
  // Comparing the whole object also shows that an ordinary login gets no `data`.
  EXPECT_EQ(ordinary, Json::parse(R"({"success":true,"message":""})"));
  // The superuser's own level is 99, yet a superuser login at 42 succeeds and the device is told
  // 42: the level is the one asked for, not one to match.
  Json superuser = login("42", kInitial, true);
  EXPECT_EQ(superuser["success"], true);
  EXPECT_EQ((std::vector<Told>{{"DEV", "10.0.0.2:1883", 5}, {"DEV", "10.0.0.2:1883", 42}}), told_);
}

TEST_F(AccountApiTest, ANotificationThatCannotBeQueuedFailsTheLoginAndTheLogout) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  notify_error_ = "the queue of messages to devices is full";
  const Json failed = Json{{"success", false}, {"message", notify_error_}};
  // The password is right, so the failure and its text come from the notifier alone.
  EXPECT_EQ(login("99", kInitial, true), failed);
  EXPECT_EQ(call(&AccountApi::userLogout, {{"uuid", "DEV"}, {"server", "10.0.0.2:1883"}}), failed);
  // Both attempts were recorded although they failed; a logout is announced as level 0.
  EXPECT_EQ((std::vector<Told>{{"DEV", "10.0.0.2:1883", 99}, {"DEV", "10.0.0.2:1883", 0}}), told_);
}

TEST_F(AccountApiTest, AFailedLoginSaysWrongPasswordAndTellsNobody) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> cases = {
      {"99", "wrong", true, "DEV"},
      {"99", kInitial, true, "UNKNOWN"},
      // The superuser's password at another level than its own, as an ordinary login.
      {"5", kInitial, false, "DEV"},
  };
  for (const auto& [level, password, superuser, device] : cases) {
    Json reply = login(level, password, superuser, device);
    // A wrong password, an unknown device and a wrong level all get the same reply, so it does not
    // tell which part was wrong.
    EXPECT_EQ(reply, Json::parse(R"({"success":false,"message":"密码错误"})")) << reply;
  }
  // Only the exact text "true" asks for a superuser. (From another address: six failures in a
  // row from one would be throttled.)
  remote_ = "10.0.0.10:40000";
  // Level 7 makes the difference visible: as a superuser login it would succeed with this
  // password, as an ordinary login it finds no user of that level.
  for (const std::string is_admin : {"True", "1", "yes", ""}) {
    Json reply = call(&AccountApi::userLogin, {{"uuid", "DEV"},
                                               {"server", "s:1"},
                                               {"level", "7"},
                                               {"password", kInitial},
                                               {"is_admin", is_admin}});
    EXPECT_EQ(reply["message"], "密码错误") << is_admin;
  }
  EXPECT_TRUE(told_.empty());
}

TEST_F(AccountApiTest, OnlyASuperuserLoginAnswersAToken) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  // A level-99 ordinary login with the superuser's password succeeds but is no superuser login.
  Json ordinary = login("99", kInitial, false);
  EXPECT_EQ(ordinary["success"], true);
  EXPECT_FALSE(ordinary.contains("data"));
  Json superuser = login("99", kInitial, true);
  ASSERT_EQ(superuser["success"], true);
  const std::string token = superuser["data"]["token"];
  EXPECT_EQ(token.size(), 64U);
  // The token in the reply is the one the token store knows, and it is valid for this device.
  EXPECT_TRUE(accounts().tokens().valid("DEV", token));
}

TEST_F(AccountApiTest, SavingUsersNeedsASuperuserTokenOfThatDevice) {
  const std::string token = superuser_token();
  const std::string other_token = superuser_token("OTHER");
  const std::string users = R"([{"name":"op","level":3,"password":"three"}])";
  // In order: no token, an unknown one, the token of another device, DEV's token used for another
  // device, and DEV's token without a device.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "DEV"}, {"nonsense", "DEV"}, {other_token, "DEV"}, {token, "OTHER"}, {token, ""}};
  // Taken after both superusers were created, so the later comparison shows exactly what the
  // refused saves wrote: nothing.
  const Table before = users_table();
  for (const auto& [candidate, device] : refused) {
    Json reply = update(candidate, users, device);
    EXPECT_EQ(reply, Json::parse(R"({"success":false,"message":"需要超级管理员登录"})")) << reply;
  }
  EXPECT_EQ(users_table(), before);

  // The same users with the right pair of token and device are saved, so the refusals above were
  // due to the token and not to the list.
  EXPECT_EQ(update(token, users)["success"], true);
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "three", false));

  // A logout of the device ends the token; one of another device lives on.
  call(&AccountApi::userLogout, {{"uuid", "DEV"}, {"server", ""}});
  // A save replaces the device's list, so an accepted "[]" would have removed "op"; the next line
  // shows that the user is still there. The logout named no server, and the token ended all the
  // same.
  EXPECT_EQ(update(token, "[]")["message"], "需要超级管理员登录");
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "three", false));
  EXPECT_EQ(update(other_token, "[]", "OTHER")["success"], true);
}

TEST_F(AccountApiTest, TokensEndAfterTwelveHours) {
  const std::string token = superuser_token();
  // Exactly twelve hours: the token is already invalid at the limit itself, not just after it.
  now_ += std::chrono::hours(12);
  EXPECT_EQ(update(token, "[]")["message"], "需要超级管理员登录");
}

TEST_F(AccountApiTest, UsersThatAreNotAValidArrayAreRefusedWithTheReadersText) {
  const std::string token = superuser_token();
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {}));
  const Table before = users_table();
  // Empty text, an object in place of the array, an element that is no object, a negative level, a
  // repeated key, a bad date, a string for a boolean, and invalid UTF-8. The last one is an
  // ordinary literal because a raw string would not turn \xff into a byte.
  for (const std::string users :
       {"", "{}", "[1]", R"([{"level":-1}])", R"([{"name":"a","name":"b"}])",
        R"([{"deleted_at":"yesterday"}])", R"([{"is_admin":"true"}])", "[{\"name\":\"\xff\"}]"}) {
    Json reply = update(token, users);
    EXPECT_EQ(reply["success"], false) << users;
    // Only the reader's prefix is checked; the rest of the text differs from case to case.
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("json: ")) << reply;
  }
  EXPECT_EQ(users_table(), before);
}

TEST_F(AccountApiTest, RefusedIdsAnswerAClearMessage) {
  const std::string token = superuser_token();
  auto listed = accounts().GetUserList("DEV");
  ASSERT_TRUE(listed);
  // An entry that claims the superuser's own id with a new name, level 1 and a new password. If it
  // were accepted, the save would overwrite the superuser's account.
  const std::string users = R"([{"id":)" + std::to_string(listed->front().ID) +
                            R"(,"name":"me","level":1,"password":"x"}])";
  Json reply = update(token, users);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["message"],
            "用户ID " + std::to_string(listed->front().ID) + " 是超级管理员账户，未保存任何修改");
}

TEST_F(AccountApiTest, SavedUsersNeedANameAndALevelThatALoginAccepts) {
  const std::string token = superuser_token();
  // Saved directly through accounts(), so that there is an ordinary user whom a wrongly accepted
  // list would remove.
  ASSERT_TRUE(accounts().UpdateUsers("DEV", {posted(0, "kept", 3, "three")}));
  const Table before = users_table();
  // 18446744073709551615 is the largest unsigned 64-bit number, so the JSON reader accepts it and
  // the refusal comes from the range check. A level of -1, in contrast, already fails in the
  // reader. A missing name is treated like an empty one.
  const struct {
    const char* users;
    const char* message;
  } refused[] = {
      {R"([{"name":"op","level":100,"password":"p"}])",
       "用户 op 的等级 100 无效（应为0到99），未保存任何修改"},
      {R"([{"name":"op","level":18446744073709551615}])",
       "用户 op 的等级 18446744073709551615 无效（应为0到99），未保存任何修改"},
      {R"([{"name":"","level":5,"password":"p"}])", "用户名称不能为空，未保存任何修改"},
      {R"([{"level":5,"password":"p"}])", "用户名称不能为空，未保存任何修改"},
      // One bad user refuses the whole list: the good one is not saved, "kept" not removed.
      {R"([{"name":"good","level":5,"password":"p"},{"name":"bad","level":120}])",
       "用户 bad 的等级 120 无效（应为0到99），未保存任何修改"},
  };
  for (const auto& c : refused) {
    Json reply = update(token, c.users);
    EXPECT_EQ(reply, (Json{{"success", false}, {"message", c.message}})) << c.users;
  }
  EXPECT_EQ(users_table(), before);
  EXPECT_TRUE(accounts().Authenticate("DEV", 3, "three", false));

  // The highest level is still a level.
  EXPECT_EQ(update(token, R"([{"name":"top","level":99,"password":"p99"}])")["success"], true);
  // The superuser has level 99 as well, but an ordinary login at that level also finds the saved
  // user by its own password.
  EXPECT_EQ(login("99", "p99", false)["success"], true);
}

TEST_F(AccountApiTest, ListingWithoutUuidCreatesASuperuserForTheEmptyDeviceId) {
  // The second round has to find the account made by the first: one row is expected in the table
  // afterwards.
  for (int round = 0; round < 2; ++round) {
    Json reply = call(&AccountApi::userList, {}, false);
    ASSERT_EQ(reply["success"], true) << reply;
    ASSERT_EQ(reply["data"]["users"].size(), 1U) << reply;
    EXPECT_EQ(reply["data"]["users"][0]["uuid"], "");
    EXPECT_EQ(reply["data"]["users"][0]["is_admin"], true);
  }
  const Table rows = users_table();
  ASSERT_EQ(rows.size(), 1U);
  // Column 1 holds the device id and column 2 the user's name.
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], "超级管理员");
  EXPECT_EQ(login("99", kInitial, true, "")["success"], true);
}

TEST_F(AccountApiTest, RepeatedWrongPasswordsAreThrottledPerDeviceAndClientAddress) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  ASSERT_TRUE(accounts().GetUserList("OTHER"));
  const Json wrong = Json::parse(R"({"success":false,"message":"密码错误"})");
  const auto throttled = [](int seconds) {
    return Json{{"success", false},
                {"message", "密码错误次数过多，请" + std::to_string(seconds) + "秒后再试"}};
  };
  // The failures fall at seconds 0 to 4, and the clock stands at 5 after the loop. The lock of 30
  // s counts from the fifth failure and ends at 34, which is why 29 s are left below.
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(login("99", "guess-" + std::to_string(attempt), true), wrong) << attempt;
    now_ += std::chrono::seconds(1);
  }
  // Locked for 30 s from the fifth failure: even the right password is refused, and so is the
  // old password of a change.
  EXPECT_EQ(login("99", kInitial, true), throttled(29));
  // Changing the password checks the old one, so it shares the lock; otherwise guesses could go on
  // through this handler.
  EXPECT_EQ(call(&AccountApi::userChangePassword,
                 {{"uuid", "DEV"}, {"old", kInitial}, {"new", "changed-1"}}),
            throttled(29));
  EXPECT_TRUE(told_.empty());
  // Another device, another client address: not locked.
  EXPECT_EQ(login("99", kInitial, true, "OTHER")["success"], true);
  // An IPv6 client, whose address is written in brackets before the port.
  remote_ = "[fd00::9]:40000";
  EXPECT_EQ(login("99", kInitial, true)["success"], true);
  remote_ = "10.0.0.9:40000";
  // 5 + 29 = 34, the very second the lock ends: a login is accepted again from then on.
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(login("99", kInitial, true)["success"], true);
  // The three successes: the other device, the other address, and the login after the lock.
  EXPECT_EQ(told_.size(), 3u);
  // The success forgot the failures.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Four failures stay below the five that lock. Had the earlier five still counted, these would
    // meet the throttle instead of the plain answer.
    EXPECT_EQ(login("99", "again-" + std::to_string(attempt), true), wrong) << attempt;
  }
}

TEST_F(AccountApiTest, FormsThatCannotBeDecodedAreRefusedWithTheDecodersText) {
  const std::string token = superuser_token();
  // Getting the token was a login that told the device; without this the check for an empty list
  // at the end would fail.
  told_.clear();
  const Table before = users_table();
  // Ends with an open password field, to which the cases append the right password, so that only
  // the bad escape can be the reason for a refusal. One login case has a correct body and a broken
  // query: both are decoded.
  const std::string login_form = "uuid=DEV&server=s%3A1&level=99&is_admin=true&password=";
  const struct {
    const char* handler_name;
    Handler handler;
    std::optional<std::string> body;  // none: a GET
    std::string query;
    std::string message;
  } cases[] = {
      // Each would otherwise lose the field and answer as if it were missing or empty.
      {"userList", &AccountApi::userList, std::nullopt, "uuid=%zz", R"(invalid URL escape "%zz")"},
      {"userUpdate", &AccountApi::userUpdate, "uuid=DEV&token=" + token + "&users=%5B%zz", "",
       R"(invalid URL escape "%zz")"},
      {"userUpdate", &AccountApi::userUpdate, "uuid=DEV&users=%5B%5D&token=" + token + "%", "",
       R"(invalid URL escape "%")"},
      {"userLogin", &AccountApi::userLogin, login_form + kInitial + "%zz", "",
       R"(invalid URL escape "%zz")"},
      {"userLogin", &AccountApi::userLogin, login_form + kInitial, "x=%2",
       R"(invalid URL escape "%2")"},
      {"userLogout", &AccountApi::userLogout, "uuid=DEV&server=s%zz", "",
       R"(invalid URL escape "%zz")"},
      {"userChangePassword", &AccountApi::userChangePassword,
       std::string("uuid=DEV&old=") + kInitial + "&new=%zz", "", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one line below belongs to this request alone.
    LogCapture log;
    Json reply = call_raw(c.handler, c.body, c.query);
    EXPECT_EQ(reply, (Json{{"success", false}, {"message", c.message}}))
        << c.handler_name << " " << c.body.value_or("") << "?" << c.query;
    EXPECT_EQ(log.lines_with(std::string("level=error msg=\"request form of ") + c.handler_name +
                             " could not be decoded; refused\"")
                  .size(),
              1U)
        << log.text();
  }
  // Nothing happened: no account created or changed, no device told, the token still valid.
  EXPECT_EQ(users_table(), before);
  EXPECT_TRUE(told_.empty());
  // The broken logout named DEV, so a handler that had carried on with the decoded fields would
  // have ended this token.
  EXPECT_TRUE(accounts().tokens().valid("DEV", token));
  // The initial password still works, so the refused change of password left the account alone.
  EXPECT_EQ(login("99", kInitial, true)["success"], true);
}

TEST_F(AccountApiTest, LogoutTellsLevelZeroOnlyWithDeviceAndServer) {
  // Device alone, server alone, both empty, both given. All four succeed, and only the last
  // reaches the notifier.
  for (const auto& fields : std::vector<Fields>{{{"uuid", "DEV"}},
                                                {{"server", "10.0.0.2:1883"}},
                                                {{"uuid", ""}, {"server", ""}},
                                                {{"uuid", "DEV"}, {"server", "10.0.0.2:1883"}}}) {
    EXPECT_EQ(call(&AccountApi::userLogout, fields),
              Json::parse(R"({"success":true,"message":""})"));
  }
  EXPECT_EQ(told_, (std::vector<Told>{{"DEV", "10.0.0.2:1883", 0}}));
}

TEST_F(AccountApiTest, ChangePasswordAnswersTheOperationsResult) {
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  // The old password is right here, so it is the empty new one that is refused.
  EXPECT_EQ(
      call(&AccountApi::userChangePassword, {{"uuid", "DEV"}, {"old", kInitial}, {"new", ""}}),
      Json::parse(R"({"success":false,"message":"新密码不能为空"})"));
  EXPECT_EQ(call(&AccountApi::userChangePassword, {{"uuid", "DEV"}, {"old", "x"}, {"new", "y"}}),
            Json::parse(R"({"success":false,"message":"旧密码验证失败"})"));
  EXPECT_EQ(
      call(&AccountApi::userChangePassword, {{"uuid", "DEV"}, {"old", kInitial}, {"new", "y"}}),
      Json::parse(R"({"success":true,"message":""})"));
  EXPECT_EQ(login("99", "y", true)["success"], true);
  // The old password must stop working, not just the new one start.
  EXPECT_EQ(login("99", kInitial, true)["success"], false);
}

TEST_F(AccountApiTest, LogLinesNameTheRequestButNeverThePasswordOrToken) {
  // Started before the account is created, so that the lines written while the initial password is
  // set are searched too.
  LogCapture log;
  ASSERT_TRUE(accounts().GetUserList("DEV"));
  const std::string token = superuser_token();
  // A failed login on purpose: a mistyped password must not show up in the log either.
  login("99", "not-the-Pass", true);
  call(&AccountApi::userChangePassword,
       {{"uuid", "DEV"}, {"old", kInitial}, {"new", "fresh-Pass"}});
  call(&AccountApi::userLogout, {{"uuid", "DEV"}, {"server", "10.0.0.2:1883"}});
  const std::string text = log.text();
  EXPECT_NE(
      text.find(
          "level=debug msg=\"received login request: uuid DEV, server 10.0.0.2:1883, level 99\""),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"received logout request: uuid DEV, server 10.0.0.2:1883\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"received change password request: uuid DEV\""), std::string::npos)
      << text;
  // "$argon2" is how an encoded Argon2 hash begins, so this also rules out that a stored hash is
  // logged.
  for (const std::string& secret : {std::string(kInitial), std::string("not-the-Pass"),
                                    std::string("fresh-Pass"), token, std::string("$argon2")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace lumivar::accounts::testing

namespace lumivar::accounts::testing {
namespace {

// What a save of the users records: names and levels added, removed and changed, which members
// changed, and never a password.
TEST_F(AccountApiTest, SavingUsersRecordsWhatChangedWithoutPasswords) {
  const std::string token = superuser_token();
  ASSERT_EQ(update(token, R"([{"name":"甲","level":1,"password":"pw-one"},)"
                          R"({"name":"乙","level":2,"password":"pw-two"}])")["success"],
            true);
  auto users = accounts().GetUserList("DEV");
  ASSERT_TRUE(users);
  // The id is needed so that the second save changes this user; without it the entry would count
  // as a new one.
  std::uint64_t first = 0;
  for (const auto& user : *users) {
    if (user.Name == "甲") {
      first = user.ID;
    }
  }
  // Drops the events of the login and of the first save, so that exactly one is left to expect.
  audit_.events.clear();
  // Compared with the first save, 甲 goes from level 1 to 5 with a new password, 乙 is left out and
  // so removed, and 丙 has no id and so is added.
  ASSERT_EQ(update(token, R"([{"id":)" + std::to_string(first) +
                              R"(,"name":"甲","level":5,"password":"pw-new"},)"
                              R"({"name":"丙","level":3,"password":"pw-three"}])")["success"],
            true);
  ASSERT_EQ(audit_.events.size(), 1u);
  const audit::Event& event = audit_.events[0];
  EXPECT_EQ(event.category, audit::Category::config);
  EXPECT_EQ(event.type, "users_changed");
  EXPECT_EQ(event.result, audit::Outcome::success);
  EXPECT_EQ(event.source.address, remote_);
  const std::string subject = event.subject.dump();
  EXPECT_EQ(event.subject["added"], json::Value::parse(R"([{"name":"丙","level":3}])"));
  EXPECT_EQ(event.subject["removed"], json::Value::parse(R"([{"name":"乙","level":2}])"));
  // The event lists the names of the changed members, not their values; `name` is missing because
  // it stayed the same.
  EXPECT_EQ(event.subject["changed"][0]["changed"], json::Value::parse(R"(["level","password"])"));
  // Plain passwords, old and new, the start of a password hash, and the token that allowed the
  // save.
  for (const char* secret : {"pw-new", "pw-three", "pw-two", "$argon2", token.c_str()}) {
    EXPECT_EQ(subject.find(secret), std::string::npos) << secret << " in " << subject;
  }
}

TEST_F(AccountApiTest, ASuperuserLoginSaysWhetherTheInitialPasswordIsStillInUse) {
  const std::string token = superuser_token();
  Json first = login("99", kInitial, true);
  EXPECT_EQ(first["data"]["default_password"], true) << first;
  ASSERT_EQ(call(&AccountApi::userChangePassword,
                 {{"uuid", "DEV"}, {"old", kInitial}, {"new", "another-pw"}})["success"],
            true);
  Json second = login("99", "another-pw", true);
  EXPECT_EQ(second["success"], true);
  // In the reply the member is left out once the password has been changed, while the audit event
  // below states false explicitly.
  EXPECT_FALSE(second["data"].contains("default_password")) << second;
  // The login event is the second to last, because the same login records one more event after it.
  const audit::Event& last_login = audit_.events[audit_.events.size() - 2];
  EXPECT_EQ(last_login.type, "login");
  EXPECT_EQ(last_login.subject["default_password"], false);
}

}  // namespace
}  // namespace lumivar::accounts::testing
