// User accounts through HTTP against the real binary: the default superuser, logins of every
// kind of account, the level check, the superuser token that guards saving users, the id rule,
// restoring a removed user, the superuser password, plain-text rows of an older hmi.db, and
// log output free of passwords, hashes and tokens; and, end to end with a real broker and a
// device-side peer announcing the device, the level that a login or logout tells the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives the app over HTTP and checks its replies, its database file and its log. AccountsHttp
// wraps the account routes; a listing must come first, since it creates the superuser whose login
// gives the token that saving users needs. AccountsTest shares one app among its tests and
// separates them by device ids made from the test names. Tests of settings, timing, older rows and
// logging start their own app. AccountsNotification adds a broker, a multicast peer and a
// subscriber to see what a login or logout publishes.
constexpr const char* kServer = "127.0.0.1:1883";

// Runs SQL on a database file with the sqlite3 program and gives what it printed.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // Declared before the child process, so the directory that receives its output is destroyed
  // after it.
  TempDir out{"lumivar-sqlite"};
  ChildProcess child(SpawnOptions{.program = "/usr/bin/sqlite3",
                                  .args = {"-batch", db.string(), sql},
                                  .stdout_path = out / "out",
                                  .stderr_path = out / "err"});
  auto status = child.wait_for(30s);
  // The status is tested before it is read, because a wait that runs out has none. The check is
  // not a fatal one: gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(status && *status == ExitStatus::exited(0)) << read_file(out / "err");
  return read_file(out / "out");
}

// The app in backend mode with hashes at the minimum work factor unless `env` says otherwise.
AppOptions app_options(EnvVars env = {}, std::filesystem::path work_dir = {}) {
  AppOptions options;
  // A setting given by the caller wins, and the default is appended only when the variable is
  // absent, so the environment never lists it twice because of this function.
  const bool limits_given = std::any_of(env.begin(), env.end(), [](const auto& variable) {
    return variable.first == "LUMIVAR_PASSWORD_HASH_LIMITS";
  });
  if (!limits_given) {
    env.emplace_back("LUMIVAR_PASSWORD_HASH_LIMITS", "minimum");
  }
  options.env = std::move(env);
  options.work_dir = std::move(work_dir);
  return options;
}

// Keeps only a reference to the client, which must therefore outlive it; fixtures declare the
// client first. Refusals by the account routes also arrive with status 200 and are told apart by
// "success", so call can check status and type for every reply. Requests that expect another
// status have to go through the client directly.
class AccountsHttp {
 public:
  explicit AccountsHttp(HttpClient& client) : client_(client) {}

  // A body that is not JSON makes the parser throw, which gtest reports as a failure of the test.
  Json call(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200U);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    return Json::parse(response.body);
  }

  // The values go into the query string as they are, without escaping, so a device id must consist
  // of characters that a URL can carry. The test names and suffixes used here do.
  Json list(const std::string& device, const std::string& is_admin = "true") {
    return call(client_.get("/api/v1/user/list?uuid=" + device + "&is_admin=" + is_admin));
  }
  Json login(const std::string& device, const std::string& level, const std::string& password,
             const std::string& is_admin) {
    return call(client_.post_form("/api/v1/user/login", {{"uuid", device},
                                                         {"server", kServer},
                                                         {"level", level},
                                                         {"password", password},
                                                         {"is_admin", is_admin}}));
  }
  // When the login fails, the failure is recorded and an empty string is returned. An update with
  // that string is then refused as lacking a superuser, so the first reported failure is the one
  // to look at.
  std::string token(const std::string& device, const std::string& password,
                    const std::string& level = "99") {
    EXPECT_EQ(list(device)["success"], true);  // creates the default superuser
    Json reply = login(device, level, password, "true");
    EXPECT_EQ(reply["success"], true) << reply;
    return reply.contains("data") ? reply["data"].value("token", "") : "";
  }
  // The users travel as JSON text inside a form field, not as a JSON body. Text that is not valid
  // JSON cannot be sent this way, because a Json value is serialized here.
  Json update(const std::string& device, const std::string& token, const Json& users) {
    return call(client_.post_form("/api/v1/user/update",
                                  {{"uuid", device}, {"users", users.dump()}, {"token", token}}));
  }
  Json logout(const std::string& device, const std::string& server = kServer) {
    return call(client_.post_form("/api/v1/user/logout", {{"uuid", device}, {"server", server}}));
  }
  Json change_password(const std::string& device, const std::string& old_password,
                       const std::string& new_password) {
    return call(
        client_.post_form("/api/v1/user/change_password",
                          {{"uuid", device}, {"old", old_password}, {"new", new_password}}));
  }

 private:
  HttpClient& client_;
};

// Replies are compared with these values as a whole. Equality with kOk therefore also shows that
// the reply has no "data" member, and so no token.
const Json kOk = Json::parse(R"({"success":true,"message":""})");
const Json kWrongPassword = Json::parse(R"({"success":false,"message":"密码错误"})");
const Json kNeedsSuperuser = Json::parse(R"({"success":false,"message":"需要超级管理员登录"})");

// Has no "id", so saving it creates a user. Tests that mean an existing row add the id or post
// back an object taken from a listing.
Json ordinary(const std::string& name, int level, const std::string& password) {
  return Json{{"name", name}, {"level", level}, {"password", password}};
}

// One app for the tests that need nothing special from its start.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app outlives the single test, as gtest builds a new fixture object for each one. It is
    // started for the first test and again if an earlier test left it stopped.
    if (!app_ || !app_->running()) {
      app_ = std::make_unique<AppProcess>(app_options());
      ASSERT_TRUE(app_->wait_ready());
    }
  }
  // Ends the shared process with the suite instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { app_.reset(); }

  std::filesystem::path db() const { return app_->work_dir() / "hmi.db"; }

  // A device id of this test alone, so that tests sharing the app do not meet.
  static std::string device(const std::string& suffix = "") {
    // The suffix gives one test several devices: in LogoutAlwaysSucceeds, a suffix of "_b" would
    // give "LogoutAlwaysSucceeds_b".
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
  }

  static std::unique_ptr<AppProcess> app_;
  HttpClient client_;
  AccountsHttp http_{client_};
};

std::unique_ptr<AppProcess> AccountsTest::app_;

TEST_F(AccountsTest, ANewDeviceGetsExactlyOneDefaultSuperuser) {
  Json first = http_.list(device());
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_EQ(first["data"]["users"].size(), 1U) << first;
  const Json& superuser = first["data"]["users"][0];
  EXPECT_EQ(superuser["name"], "超级管理员");
  EXPECT_EQ(superuser["level"], 99);
  EXPECT_EQ(superuser["is_admin"], true);
  EXPECT_EQ(superuser["uuid"], device());
  EXPECT_EQ(superuser["password"], "");
  EXPECT_TRUE(superuser["deleted_at"].is_null());

  // The is_admin parameter does not filter the listing: all three values return the same
  // superuser, and none of the repeated listings adds another.
  for (const std::string is_admin : {"false", "true", ""}) {
    Json again = http_.list(device(), is_admin);
    ASSERT_EQ(again["data"]["users"].size(), 1U) << again;
    EXPECT_EQ(again["data"]["users"][0]["id"], superuser["id"]);
    EXPECT_EQ(again["data"]["users"][0]["password"], "");
  }
  // In the file: one row, a salted hash of the default password.
  const std::string rows =
      sqlite(db(), "SELECT count(*), password FROM users WHERE uuid = '" + device() + "'");
  // The sqlite3 program prints columns separated by "|", so the line starts with the row count and
  // goes on with the hash. The parameters m=8,t=1 come from the minimum limits that app_options
  // sets; the installation's own limits show as m=65536,t=2 in a later test.
  EXPECT_TRUE(rows.starts_with("1|$argon2id$v=19$m=8,t=1,")) << rows;
  EXPECT_EQ(rows.find("tovek418"), std::string::npos);
}

TEST_F(AccountsTest, TheDefaultSuperuserLogsInAtAnyLevelWithTheDefaultPassword) {
  ASSERT_EQ(http_.list(device())["success"], true);
  // A superuser may log in at a level other than its own 99. The last two values show that a
  // leading sign is accepted as long as the number stays within 0 to 99.
  for (const std::string level : {"0", "1", "42", "99", "+7", "-0"}) {
    Json reply = http_.login(device(), level, "tovek418", "true");
    EXPECT_EQ(reply["success"], true) << level << ": " << reply;
    EXPECT_EQ(reply["message"], "");
    EXPECT_EQ(reply["data"]["token"].get<std::string>().size(), 64U) << reply;
  }
  EXPECT_EQ(http_.login(device(), "99", "tovek419", "true"), kWrongPassword);
  EXPECT_EQ(http_.login(device(), "99", "", "true"), kWrongPassword);
  // Only "true" asks for a superuser; the level then matters and no token is given.
  EXPECT_EQ(http_.login(device(), "42", "tovek418", "True"), kWrongPassword);
  // As an ordinary login this matches the superuser's row by its level 99, and the password is
  // right, so it succeeds. Comparing with kOk shows that no token came with it.
  EXPECT_EQ(http_.login(device(), "99", "tovek418", "false"), kOk);
}

TEST_F(AccountsTest, BadLevelsAreRefusedWithTheirTextWithoutLookingAtThePassword) {
  ASSERT_EQ(http_.list(device())["success"], true);
  // The first two lie just outside 0 to 99, the next ones are not plain integers, and the last
  // does not fit into 64 bits. The message repeats the posted text unchanged, so " 5" comes back
  // with its space.
  for (const std::string level :
       {"100", "-1", "abc", "", "5.0", " 5", "1e1", "99999999999999999999"}) {
    // The right and the wrong password get the same reply. The loop posts eight wrong ones for one
    // device, more than the five after which GuessingIsThrottledPerDeviceAndClientAddress sees a
    // refusal, and the level message still comes each time.
    for (const std::string password : {"tovek418", "wrong"}) {
      Json reply = http_.login(device(), level, password, "true");
      EXPECT_EQ(reply, (Json{{"success", false}, {"message", "无效的用户等级：" + level}}))
          << reply;
    }
  }
}

TEST_F(AccountsTest, EachKindOfAccountLogsInByItsOwnLevelAndPassword) {
  const std::string token = http_.token(device(), "tovek418");
  ASSERT_EQ(http_.update(device(), token,
                         Json::array({ordinary("甲", 3, "three-3"), ordinary("乙", 5, "five-5")})),
            kOk);
  ASSERT_EQ(http_.update(device("_other"), http_.token(device("_other"), "tovek418"),
                         Json::array({ordinary("x", 3, "other-3")})),
            kOk);
  struct Case {
    std::string device, level, password, is_admin;
    bool ok;
  };
  // The order and number of rows matter. Four rows fail for device() itself, one fewer than the
  // five wrong passwords after which a device is refused. One more failing row for it would make
  // the final superuser login fail too.
  const std::vector<Case> cases = {
      {device(), "3", "three-3", "false", true},
      {device(), "5", "five-5", "false", true},
      {device(), "5", "three-3", "false", false},  // another account's level
      {device(), "4", "three-3", "false", false},  // nobody has level 4
      {device(), "3", "three-3", "true", false},   // not a superuser
      {device(), "3", "other-3", "false", false},  // the same level of another device
      {device("_other"), "3", "other-3", "false", true},
      {device("_none"), "3", "three-3", "false", false},  // unknown device
      {device(), "99", "tovek418", "true", true},
  };
  for (const Case& c : cases) {
    Json reply = http_.login(c.device, c.level, c.password, c.is_admin);
    EXPECT_EQ(reply["success"], c.ok) << c.device << " " << c.level << " " << c.password;
    if (!c.ok) {
      EXPECT_EQ(reply, kWrongPassword);
    }
    // Only a successful login that asked for a superuser carries "data"; successful ordinary
    // logins and all failures must come without it.
    EXPECT_EQ(reply.contains("data"), c.ok && c.is_admin == "true") << reply;
  }
}

TEST_F(AccountsTest, SavingUsersNeedsAValidSuperuserTokenOfThatDevice) {
  ASSERT_EQ(http_.list(device())["success"], true);
  const Json before = http_.list(device());
  const Json users = Json::array({ordinary("op", 3, "three")});
  const std::string other_token = http_.token(device("_b"), "tovek418");
  // An ordinary login gives no token.
  ASSERT_EQ(http_.update(device("_b"), other_token, Json::array({ordinary("o", 9, "nine")})), kOk);
  Json ordinary_login = http_.login(device("_b"), "9", "nine", "false");
  EXPECT_EQ(ordinary_login, kOk);

  // The tokens are empty, too short, of the right length of 64 but unknown, and valid for a
  // different device. All four get the same reply, which does not tell which of these was the
  // case.
  for (const std::string& token :
       {std::string(), std::string("0123"), std::string(64, 'a'), other_token}) {
    EXPECT_EQ(http_.update(device(), token, users), kNeedsSuperuser) << token;
  }
  // Posted without the field at all.
  EXPECT_EQ(http_.call(client_.post_form("/api/v1/user/update",
                                         {{"uuid", device()}, {"users", users.dump()}})),
            kNeedsSuperuser);
  EXPECT_EQ(http_.list(device()), before);
  // Level 3 belongs to the user in the refused saves, so a failing login shows that none of them
  // stored it.
  EXPECT_EQ(http_.login(device(), "3", "three", "false"), kWrongPassword);

  const std::string token = http_.token(device(), "tovek418");
  EXPECT_EQ(http_.update(device(), token, users), kOk);
  EXPECT_EQ(http_.login(device(), "3", "three", "false"), kOk);
  // Good for more than one save.
  EXPECT_EQ(http_.update(device(), token, users), kOk);

  // A logout of the device ends it (also the silent one without a server); the other device's
  // token lives on.
  EXPECT_EQ(http_.logout(device(), ""), kOk);
  // An empty list would remove every ordinary user if the ended token still worked. The login on
  // the next line shows that the user of level 3 is still there.
  EXPECT_EQ(http_.update(device(), token, Json::array()), kNeedsSuperuser);
  EXPECT_EQ(http_.login(device(), "3", "three", "false"), kOk);
  EXPECT_EQ(http_.update(device("_b"), other_token, Json::array({ordinary("o", 9, "")})), kOk);
}

TEST_F(AccountsTest, SavingTouchesOnlyThisDevicesOrdinaryUsers) {
  const std::string token = http_.token(device(), "tovek418");
  const std::string other_token = http_.token(device("_b"), "tovek418");
  ASSERT_EQ(http_.update(device(), token, Json::array({ordinary("mine", 1, "m1")})), kOk);
  ASSERT_EQ(http_.update(device("_b"), other_token,
                         Json::array({ordinary("theirs", 1, "t1"), ordinary("gone", 2, "t2")})),
            kOk);
  // Both listings start with the superuser, followed by the ordinary users in the order in which
  // they were created. The indexes below rely on this: theirs[1] is "theirs" and theirs[2] is
  // "gone".
  const Json mine = http_.list(device())["data"]["users"];
  const Json theirs = http_.list(device("_b"))["data"]["users"];
  ASSERT_EQ(mine.size(), 2U);
  ASSERT_EQ(theirs.size(), 3U);
  // Remove "gone" of the other device: its row stays in the file, removed.
  ASSERT_EQ(http_.update(device("_b"), other_token, Json::array({theirs[1]})), kOk);

  struct Case {
    std::string what;
    std::uint64_t id;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"own superuser", mine[0]["id"], "是超级管理员账户"},
      {"other superuser", theirs[0]["id"], "属于其他设备"},
      {"other live user", theirs[1]["id"], "属于其他设备"},
      {"other removed user", theirs[2]["id"], "属于其他设备"},
  };
  // A dump of all columns, time stamps included, also reveals a row that was rewritten with the
  // same name and level.
  const std::string file_before = sqlite(db(), "SELECT * FROM users ORDER BY id");
  for (const Case& c : refused) {
    // The first user alone would be acceptable; only the second one takes a forbidden id. The
    // unchanged file after the loop thus shows that a save is applied completely or not at all.
    Json users = Json::array({ordinary("new", 7, "n7"), ordinary("taken", 8, "")});
    users[1]["id"] = c.id;
    Json reply = http_.update(device(), token, users);
    EXPECT_EQ(reply["success"], false) << c.what;
    // The expected text is put together from the id and the reason: id 5 of another device gives
    // "用户ID 5 属于其他设备，未保存任何修改".
    EXPECT_EQ(reply["message"],
              "用户ID " + std::to_string(c.id) + " " + c.message + "，未保存任何修改")
        << c.what;
  }
  EXPECT_EQ(sqlite(db(), "SELECT * FROM users ORDER BY id"), file_before);
  EXPECT_EQ(http_.login(device(), "1", "m1", "false"), kOk);
  EXPECT_EQ(http_.login(device("_b"), "1", "t1", "false"), kOk);

  // Posted flags and device ids are not taken: the user is an ordinary user of this device.
  Json sneaky = ordinary("sneaky", 4, "s4");
  sneaky["is_admin"] = true;
  sneaky["uuid"] = device("_b");
  ASSERT_EQ(http_.update(device(), token, Json::array({sneaky})), kOk);
  const Json after = http_.list(device())["data"]["users"];
  // Two, not three: "mine" was not in the posted list and is removed by the save, which leaves the
  // superuser and the new user.
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[1]["name"], "sneaky");
  EXPECT_EQ(after[1]["is_admin"], false);
  EXPECT_EQ(after[1]["uuid"], device());
  // Superusers log in at any level, so had the posted flag been taken, this login at level 0 would
  // succeed.
  EXPECT_EQ(http_.login(device(), "0", "s4", "true"), kWrongPassword);
  EXPECT_EQ(http_.login(device(), "4", "s4", "false"), kOk);
}

TEST_F(AccountsTest, ARemovedUserComesBackByItsIdWithItsPassword) {
  const std::string token = http_.token(device(), "tovek418");
  ASSERT_EQ(http_.update(device(), token,
                         Json::array({ordinary("a", 1, "pass-a"), ordinary("b", 2, "pass-b")})),
            kOk);
  Json users = http_.list(device())["data"]["users"];
  ASSERT_EQ(users.size(), 3U);
  // Both objects are kept just as listed, with their id and an empty password, and are posted back
  // unchanged below. That works because an empty password for an existing id leaves the stored one
  // in place.
  const Json a = users[1];
  const Json b = users[2];
  EXPECT_EQ(a["password"], "");

  // Saved without "a": gone from the list and from logins.
  ASSERT_EQ(http_.update(device(), token, Json::array({b})), kOk);
  users = http_.list(device())["data"]["users"];
  ASSERT_EQ(users.size(), 2U);
  EXPECT_EQ(users[1]["id"], b["id"]);
  EXPECT_EQ(http_.login(device(), "1", "pass-a", "false"), kWrongPassword);
  EXPECT_EQ(http_.login(device(), "2", "pass-b", "false"), kOk);

  // Saved again with its id (and the empty password of the list): back, same id, same password.
  ASSERT_EQ(http_.update(device(), token, Json::array({a, b})), kOk);
  users = http_.list(device())["data"]["users"];
  ASSERT_EQ(users.size(), 3U);
  EXPECT_EQ(users[1]["id"], a["id"]);
  EXPECT_EQ(users[1]["name"], "a");
  // The restoring save carried no password, so this login can only succeed if the removed row had
  // kept its hash.
  EXPECT_EQ(http_.login(device(), "1", "pass-a", "false"), kOk);
  EXPECT_EQ(http_.login(device(), "2", "pass-b", "false"), kOk);

  // An empty list removes every ordinary user and is a success; the superuser stays.
  EXPECT_EQ(http_.update(device(), token, Json::array()), kOk);
  users = http_.list(device())["data"]["users"];
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0]["is_admin"], true);
  EXPECT_EQ(http_.login(device(), "2", "pass-b", "false"), kWrongPassword);
}

TEST_F(AccountsTest, UsersThatAreNotAnArrayOfUsersAreRefusedAndNothingChanges) {
  const std::string token = http_.token(device(), "tovek418");
  ASSERT_EQ(http_.update(device(), token, Json::array({ordinary("a", 1, "pass-a")})), kOk);
  const Json before = http_.list(device());
  // In turn: two texts that are not JSON, an object instead of an array, a level of the wrong
  // type, a negative id for an unsigned field, a repeated key and a malformed date. The empty text
  // must not be taken for an empty array, which is valid and would remove every ordinary user.
  for (const std::string users : {"", "nope", "{}", R"([{"level":"1"}])", R"([{"id":-3}])",
                                  R"([{"name":"a","name":"b"}])", R"([{"deleted_at":"today"}])"}) {
    // Posted through the client, since update serializes a Json value and could send neither
    // broken text nor a repeated key.
    Json reply = http_.call(client_.post_form(
        "/api/v1/user/update", {{"uuid", device()}, {"users", users}, {"token", token}}));
    EXPECT_EQ(reply["success"], false) << users;
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("json: ")) << reply;
  }
  EXPECT_EQ(http_.list(device()), before);
  EXPECT_EQ(http_.login(device(), "1", "pass-a", "false"), kOk);
}

TEST_F(AccountsTest, ChangingTheSuperuserPasswordLeavesOnlyTheNewOne) {
  ASSERT_EQ(http_.list(device())["success"], true);
  // The old password is right here, so the refusal is due to the empty new one alone.
  EXPECT_EQ(http_.change_password(device(), "tovek418", ""),
            Json::parse(R"({"success":false,"message":"新密码不能为空"})"));
  EXPECT_EQ(http_.change_password(device(), "wrong", "next-1"),
            Json::parse(R"({"success":false,"message":"旧密码验证失败"})"));
  // Neither of the two refused changes may have touched the stored password.
  EXPECT_EQ(http_.login(device(), "99", "tovek418", "true")["success"], true);

  EXPECT_EQ(http_.change_password(device(), "tovek418", "next-1"), kOk);
  EXPECT_EQ(http_.login(device(), "99", "tovek418", "true"), kWrongPassword);
  EXPECT_EQ(http_.login(device(), "99", "next-1", "true")["success"], true);
  // The replaced password is no longer accepted as the old one either, so a second change has to
  // start from "next-1".
  EXPECT_EQ(http_.change_password(device(), "tovek418", "next-2"),
            Json::parse(R"({"success":false,"message":"旧密码验证失败"})"));
  // Another device's superuser keeps the default.
  ASSERT_EQ(http_.list(device("_b"))["success"], true);
  EXPECT_EQ(http_.login(device("_b"), "99", "tovek418", "true")["success"], true);
}

TEST_F(AccountsTest, LogoutAlwaysSucceeds) {
  // None of these devices was listed before, so a logout needs neither an account nor an earlier
  // login. Missing fields do not make it fail.
  for (const auto& fields : std::vector<FormFields>{{},
                                                    {{"uuid", device()}},
                                                    {{"server", kServer}},
                                                    {{"uuid", device()}, {"server", kServer}}}) {
    EXPECT_EQ(http_.call(client_.post_form("/api/v1/user/logout", fields)), kOk);
  }
}

TEST_F(AccountsTest, PostedIdsNameAnOrdinaryUserOfTheDeviceOrNothingIsSaved) {
  const std::string token = http_.token(device(), "tovek418");
  ASSERT_EQ(http_.update(device(), token, Json::array({ordinary("a", 1, "pass-a")})), kOk);
  const Json before = http_.list(device());
  const std::string rows_before = sqlite(db(), "SELECT * FROM users ORDER BY id");
  // The first id must stay above those handed out to the tests that share this app; an id in use
  // would get a different message. The second is the largest signed 64-bit number and the largest
  // row id in SQLite. A row stored with it would leave an AUTOINCREMENT table unable to hand out
  // another id, which the listing for a new device at the end of this test would reveal.
  for (const std::string id : {"40", "9223372036854775807"}) {
    Json user = ordinary("taken", 2, "pass-b");
    user["id"] = std::stoll(id);
    // The valid new user is posted ahead of the one with the unknown id, so the unchanged rows
    // below also prove that it was not saved.
    const Json reply =
        http_.update(device(), token, Json::array({ordinary("new", 3, "pass-c"), user}));
    EXPECT_EQ(reply,
              (Json{{"success", false}, {"message", "用户ID " + id + " 不存在，未保存任何修改"}}));
  }
  EXPECT_EQ(http_.list(device()), before);
  EXPECT_EQ(sqlite(db(), "SELECT * FROM users ORDER BY id"), rows_before);
  // The table's ids are not used up: a new device still gets its superuser.
  EXPECT_EQ(http_.list(device("_later"))["data"]["users"].size(), 1U);
}

TEST_F(AccountsTest, ConcurrentFirstListingsCreateOneDefaultSuperuser) {
  constexpr int kListings = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<Json> replies(kListings);
  const std::string target = "/api/v1/user/list?uuid=" + device();
  {
    // A jthread joins when it is destroyed. The end of this block therefore waits for all
    // listings, and the checks after it read finished replies.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kListings; ++i) {
      threads.emplace_back([&replies, &target, i] {
        // Each thread uses its own client, so that the first listings of the device can overlap
        // instead of sharing one connection object.
        HttpClient client;
        replies[i] = Json::parse(client.get(target).body);
      });
    }
  }
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM users WHERE uuid = '" + device() + "'"), "1\n");
  // Equal replies mean that every listing saw the same row with the same id, including those that
  // lost the race to create it.
  for (const Json& reply : replies) {
    EXPECT_EQ(reply, replies.front());
  }
}

// A listing of a new device writes its superuser: a page elsewhere may not cause it.
TEST_F(AccountsTest, ListingsFromOtherSitesAreRefusedAndCreateNothing) {
  const std::vector<Headers> other_sites = {{{"Sec-Fetch-Site", "cross-site"}},
                                            {{"Origin", "http://evil.example"}},
                                            {{"Origin", "null"}}};
  for (const Headers& headers : other_sites) {
    // The client is used directly because AccountsHttp::call expects status 200 and a JSON body,
    // and this refusal has neither.
    const auto reply = client_.get("/api/v1/user/list?uuid=" + device(), headers);
    EXPECT_EQ(reply.status, 403U);
    EXPECT_EQ(reply.body, "403 Forbidden: cross-site request refused\n");
  }
  // No row means that the request was refused before the listing could create the superuser.
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM users WHERE uuid = '" + device() + "'"), "0\n");
  // The second set of headers is let in although it says "cross-site": the app's own origin counts
  // for more than that statement.
  for (const Headers& headers :
       std::vector<Headers>{{{"Sec-Fetch-Site", "same-origin"}},
                            {{"Origin", "lumivar://lumivar"}, {"Sec-Fetch-Site", "cross-site"}}}) {
    EXPECT_EQ(client_.get("/api/v1/user/list?uuid=" + device(), headers).status, 200U);
  }
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM users WHERE uuid = '" + device() + "'"), "1\n");
  // The other state-changing GET route.
  EXPECT_EQ(client_.get("/api/v1/views/change/" + device(), other_sites[0]).status, 403U);
  // Without either header the request passes, so clients that send neither are not shut out.
  EXPECT_EQ(client_.get("/api/v1/views/change/" + device()).status, 200U);
}

TEST_F(AccountsTest, GuessingIsThrottledPerDeviceAndClientAddress) {
  ASSERT_EQ(http_.list(device())["success"], true);
  // Five wrong passwords still get the ordinary reply. The sixth attempt is refused even though
  // its password is right, so the stored password is not what decides there.
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(http_.login(device(), "99", "guess-" + std::to_string(attempt), "true"),
              kWrongPassword)
        << attempt;
  }
  const Json refused = http_.login(device(), "99", "tovek418", "true");
  EXPECT_EQ(refused["success"], false);
  // Accepts 10 to 30 seconds: the wait starts at 30, and the range leaves a slow run some room
  // while the time counts down.
  EXPECT_TRUE(std::regex_match(refused["message"].get<std::string>(),
                               std::regex("密码错误次数过多，请(30|[12][0-9])秒后再试")))
      << refused;
  // Changing the password is held back by the same count as logging in; with a count of its own,
  // this correct old password would be accepted.
  EXPECT_EQ(http_.change_password(device(), "tovek418", "next-1")["message"], refused["message"]);
  // Another client address of this machine is counted apart.
  HttpClient other("::1");
  const auto reply = other.post_form("/api/v1/user/login",
                                     {{"uuid", device()},
                                      {"server", kServer},
                                      {"level", "99"},
                                      {"password", "tovek418"},
                                      {"is_admin", "true"}},
                                     {{"Host", "[::1]:8149"}});
  EXPECT_EQ(Json::parse(reply.body)["success"], true) << reply.body;
}

// With the installation's work factor, a login for a device without accounts takes as long as
// one for a device with them: both check one hash. Compared as a ratio of medians, far from the
// hundredfold difference of skipping the hash.
TEST(AccountsTiming, AnUnknownDeviceCostsAsMuchAsAKnownOne) {
  AppOptions options;  // no LUMIVAR_PASSWORD_HASH_LIMITS: the interactive limits
  LV_START_APP(app, options);
  HttpClient client;
  AccountsHttp http(client);
  ASSERT_EQ(http.list("KNOWN")["success"], true);
  // The password is wrong for both devices, so both calls end in the same reply and only their
  // duration can differ.
  const auto timed = [&](const std::string& device, int attempt) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http.login(device, "99", "wrong-" + std::to_string(attempt), "true"), kWrongPassword);
    return std::chrono::steady_clock::now() - start;
  };
  std::vector<std::chrono::steady_clock::duration> known, unknown;
  // Three attempts keep the known device below the five wrong passwords after which replies
  // change. The two kinds alternate, so a change in the machine's load affects both. Each unknown
  // attempt uses a new device id.
  for (int attempt = 0; attempt < 3; ++attempt) {
    known.push_back(timed("KNOWN", attempt));
    unknown.push_back(timed("UNKNOWN-" + std::to_string(attempt), attempt));
  }
  std::sort(known.begin(), known.end());
  std::sort(unknown.begin(), unknown.end());
  // Index 1 of three sorted values is the median. The check has one direction only: with 80 ms for
  // the known device, the unknown one has to take more than 20 ms.
  EXPECT_GT(unknown[1] * 4, known[1])
      << "unknown " << unknown[1].count() << " known " << known[1].count();
}

TEST(AccountsSettings, TheInitialSuperuserPasswordComesFromTheEnvironment) {
  LV_START_APP(app, app_options({{"LUMIVAR_SUPERUSER_PASSWORD", "Plant-7/密"}}));
  HttpClient client;
  AccountsHttp http(client);
  ASSERT_EQ(http.list("DEV")["success"], true);
  // The password from the environment replaces the default one; it is not accepted in addition to
  // it.
  EXPECT_EQ(http.login("DEV", "99", "tovek418", "true"), kWrongPassword);
  EXPECT_EQ(http.login("DEV", "99", "Plant-7/密", "true")["success"], true);
}

TEST(AccountsSettings, TheInstallationHashesWithInteractiveLimits) {
  AppOptions options;  // no LUMIVAR_PASSWORD_HASH_LIMITS
  LV_START_APP(app, options);
  HttpClient client;
  AccountsHttp http(client);
  ASSERT_EQ(http.list("DEV")["success"], true);
  // DEV is the only device listed on this app, so the table holds one row and the query needs no
  // condition.
  const std::string stored = sqlite(app.work_dir() / "hmi.db", "SELECT password FROM users");
  EXPECT_TRUE(stored.starts_with("$argon2id$v=19$m=65536,t=2,")) << stored;
  EXPECT_EQ(http.login("DEV", "99", "tovek418", "true")["success"], true);
}

TEST(AccountsSettings, AnUnknownHashLimitsSettingStopsTheStart) {
  // The caller's value keeps app_options from adding "minimum". The process is constructed
  // directly and awaited with wait_exit, because it is expected to end with status 1 and never to
  // become ready.
  AppProcess app(app_options({{"LUMIVAR_PASSWORD_HASH_LIMITS", "weak"}}));
  auto status = app.wait_exit(AppProcess::kStartTimeout);
  ASSERT_TRUE(status) << app.describe();
  EXPECT_EQ(*status, ExitStatus::exited(1));
  EXPECT_NE(app.text(Stream::err).find("LUMIVAR_PASSWORD_HASH_LIMITS"), std::string::npos)
      << app.describe();
}

// hmi.db as an older version left it: plain-text passwords.
TEST(AccountsLegacy, PlainTextRowsLogInAndAreHashedWhenTheirPasswordIsSet) {
  TempDir work{"lumivar-legacy"};
  // The file has to exist before the app starts in this directory. The inserts leave out id and
  // deleted_at, so the rows get ids 1 to 3 and count as live. Their order gives the indexes used
  // further down: 0 is the superuser, 1 is "kept" and 2 is "reset".
  sqlite(work / "hmi.db",
         "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
         "`updated_at` datetime,`deleted_at` datetime,`uuid` text,`name` text,`level` integer,"
         "`password` text,`is_admin` numeric);"
         "INSERT INTO users (created_at, updated_at, uuid, name, level, password, is_admin) VALUES "
         "('2024-05-01 10:00:00+08:00', '2024-05-01 10:00:00+08:00', 'OLD', '超级管理员', 99, "
         "'tovek418', 1),"
         "('2024-05-01 10:00:00+08:00', '2024-05-01 10:00:00+08:00', 'OLD', 'kept', 2, 'two-2', 0),"
         "('2024-05-01 10:00:00+08:00', '2024-05-01 10:00:00+08:00', 'OLD', 'reset', 3, 'three-3', "
         "0);");
  LV_START_APP(app, app_options({}, work.path()));
  HttpClient client;
  AccountsHttp http(client);

  Json users = http.list("OLD");
  ASSERT_EQ(users["data"]["users"].size(), 3U) << users;
  // Passwords stored as plain text are blanked in listings just like hashes.
  for (const Json& user : users["data"]["users"]) {
    EXPECT_EQ(user["password"], "");
  }
  EXPECT_EQ(http.login("OLD", "2", "two-2", "false"), kOk);
  // One text is shorter than the stored password and the other longer, so a comparison that stops
  // at the shorter length would let one of them in.
  EXPECT_EQ(http.login("OLD", "2", "two-", "false"), kWrongPassword);
  EXPECT_EQ(http.login("OLD", "2", "two-22", "false"), kWrongPassword);
  const std::string token = http.token("OLD", "tovek418");

  // This user goes back with the empty password of the listing, which leaves its plain text in the
  // file. The next one gets a new password and is stored as a hash.
  Json kept = users["data"]["users"][1];
  Json reset = users["data"]["users"][2];
  reset["password"] = "new-3";
  ASSERT_EQ(http.update("OLD", token, Json::array({kept, reset})), kOk);
  ASSERT_EQ(http.change_password("OLD", "tovek418", "new-99"), kOk);

  // Gives one line per row in the order of the ids, which is also the order of the expected
  // prefixes.
  const std::string stored =
      sqlite(work / "hmi.db", "SELECT name || '=' || password FROM users ORDER BY id");
  const std::vector<std::string> expected_prefixes = {"超级管理员=$argon2id$", "kept=two-2",
                                                      "reset=$argon2id$"};
  // Marks where the current line starts. Each pass takes the text up to the next line break and
  // then moves to the character after it.
  std::size_t at = 0;
  for (const std::string& prefix : expected_prefixes) {
    const std::size_t end = stored.find('\n', at);
    const std::string line = stored.substr(at, end - at);
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (prefix == "kept=two-2") {
      // The prefix alone would also accept further text after the password, so this line is
      // compared in full.
      EXPECT_EQ(line, prefix);  // not set: kept as it was
    }
    at = end + 1;
  }
  EXPECT_EQ(http.login("OLD", "2", "two-2", "false"), kOk);
  EXPECT_EQ(http.login("OLD", "3", "new-3", "false"), kOk);
  EXPECT_EQ(http.login("OLD", "3", "three-3", "false"), kWrongPassword);
  EXPECT_EQ(http.login("OLD", "99", "new-99", "true")["success"], true);
  EXPECT_EQ(http.login("OLD", "99", "tovek418", "true"), kWrongPassword);
}

// Everything the app writes during a run of logins, saves and password changes, grepped for
// the passwords, the stored hashes and the tokens.
TEST(AccountsLog, NoOutputLineCarriesAPasswordAHashOrAToken) {
  // Each password in this test is a distinct text that would not occur in the log by chance, so a
  // hit also tells which step wrote it.
  LV_START_APP(app, app_options({{"LUMIVAR_SUPERUSER_PASSWORD", "Initial-Pw1"}}));
  HttpClient client;
  AccountsHttp http(client);
  ASSERT_EQ(http.list("DEV")["success"], true);
  const std::string token = http.token("DEV", "Initial-Pw1");
  ASSERT_EQ(http.update("DEV", token, Json::array({ordinary("op", 4, "Ordinary-Pw2")})), kOk);
  EXPECT_EQ(http.login("DEV", "4", "Ordinary-Pw2", "false"), kOk);
  EXPECT_EQ(http.login("DEV", "4", "Wrong-Pw3", "false"), kWrongPassword);
  EXPECT_EQ(http.login("DEV", "99", "Wrong-Pw4", "true"), kWrongPassword);
  EXPECT_EQ(http.change_password("DEV", "Wrong-Pw5", "Never-Pw6")["success"], false);
  EXPECT_EQ(http.change_password("DEV", "Initial-Pw1", "Changed-Pw7"), kOk);
  // The password change and this login add a second token to look for. It has to be fetched before
  // the logout, which ends the device's tokens.
  const std::string second_token = http.token("DEV", "Changed-Pw7");
  EXPECT_EQ(http.logout("DEV"), kOk);
  ASSERT_TRUE(app.wait_line(Stream::err, std::regex(".*received logout request: uuid DEV.*")))
      << app.describe();

  const std::string hashes =
      sqlite(app.work_dir() / "hmi.db", "SELECT password FROM users WHERE password != ''");
  // Every password used above has to be listed here, also the wrong ones and the one that was
  // never set. The entry "$argon2" covers hashes that are no longer in the table, such as that of
  // the initial password, which the change replaced.
  std::vector<std::string> secrets = {"Initial-Pw1", "Ordinary-Pw2", "Wrong-Pw3",   "Wrong-Pw4",
                                      "Wrong-Pw5",   "Never-Pw6",    "Changed-Pw7", "$argon2",
                                      token,         second_token};
  // Adds the hashes line by line: two lines yield two entries, and the loop ends when the position
  // reaches the size. A last line without a line break is taken as well, since substr stops at the
  // end of the text.
  for (std::size_t at = 0; at < hashes.size();) {
    const std::size_t end = hashes.find('\n', at);
    secrets.push_back(hashes.substr(at, end - at));
    at = end == std::string::npos ? hashes.size() : end + 1;
  }
  // Stopped before its output is read, so that lines written during shutdown are searched too.
  app.stop();
  const std::string output = app.text(Stream::out) + app.text(Stream::err);
  // The run did log: the request log and the account lines are there.
  EXPECT_NE(output.find("received login request: uuid DEV"), std::string::npos) << output;
  EXPECT_NE(output.find("/api/v1/user/login"), std::string::npos) << output;
  for (const std::string& secret : secrets) {
    // An empty text is found in any output and would be reported as a leak without a name. A token
    // from a failed login would be such a text.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

// A device-side peer of the role "vorlan" that announces one device as its virtual node.
class VorlanPeer {
 public:
  // Builds the message once, and every announcement sends the same bytes. The first two arguments
  // return in the commands the tests expect: serial as "vnode_root" and vnode_id under its own
  // name. The device is the uuid that the app is asked about.
  VorlanPeer(std::string serial, std::string vnode_id, std::string device)
      : body_(Json{{"role", "vorlan"},
                   {"friendly_name", "vorlan test peer"},
                   {"uuid", std::move(serial)},
                   {"vnodes", Json::array({Json{{"ID", std::move(vnode_id)},
                                                {"Name", "node"},
                                                {"Serial", std::move(device)}}})}}
                  .dump()) {}

  // Sends one announcement to the discovery group over loopback.
  void announce() const {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.valid());
    in_addr local{};
    ::inet_pton(AF_INET, "127.0.0.1", &local);
    // Sets the interface on which the multicast datagram leaves. Without it the routing table
    // decides, and the announcement could go out on a network card or fail on a machine without a
    // route.
    ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9999);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const auto sent = ::sendto(fd.get(), body_.data(), body_.size(), 0,
                               reinterpret_cast<const sockaddr*>(&group), sizeof group);
    // A datagram is sent as a whole or not at all, so a difference here means that sending failed.
    // A failed ASSERT leaves only this method; the loop that called it goes on.
    ASSERT_EQ(sent, static_cast<ssize_t>(body_.size()));
  }

 private:
  std::string body_;
};

// Receives one message on `topic` with mosquitto_sub.
class CommandSubscriber {
 public:
  CommandSubscriber(const MosquittoBroker& broker, const std::string& topic)
      : child_(SpawnOptions{.program = "/usr/bin/mosquitto_sub",
                            .args = {"-h", broker.host(), "-p", std::to_string(broker.port()), "-t",
                                     topic, "-C", "1", "-N"},
                            .stdout_path = dir_ / "out"}) {}

  // The option "-C 1" makes mosquitto_sub exit after one message, so the end of the process is the
  // sign that a message was written to the file.
  bool done() { return !child_.running(); }
  std::string received() { return read_file(dir_ / "out"); }

 private:
  // Must stay above child_: members are initialized in the order of their declaration, and the
  // child's output path is built from this directory.
  TempDir dir_{"lumivar-sub"};
  ChildProcess child_;
};

// Liveness bound only: connections and the discovery scan take a moment.
constexpr auto kPatience = 60s;

// Unlike AccountsTest, each test here gets a broker and an app of its own, so tunnels, discovered
// peers and accounts of one test cannot reach the next. All tests can therefore use the same
// device id.
class AccountsNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.wait_ready());
    // Until discovery has the peer listed, keep announcing.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
      // Repeated in every round because a datagram can get lost or arrive before discovery is
      // listening.
      peer_.announce();
      const Json peers = http_.call(client_.get("/api/v1/discovery/list"));
      if (peers.contains("vorlan") && peers["vorlan"].is_array()) {
        for (const Json& peer : peers["vorlan"]) {
          // Once true it stays true, whichever peers follow in the list. "ROOT-1" is the serial
          // with which peer_ announces itself.
          listed = listed || peer.value("uuid", "") == "ROOT-1";
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(listed) << app_.describe();
    // Only a build that serves the device WebSocket has tunnels that carry notifications.
    if (WsClient::refused(view()).status == 404) {
      // A skip in SetUp also keeps the test body from running.
      GTEST_SKIP() << "this build does not serve /ws/{id}: the device writer is not wired";
    }
  }

  // The WebSocket of a view of DEV on the test broker; opening it creates the device's tunnel.
  WsOptions view() const {
    WsOptions options;
    options.target = "/ws/DEV?server=" + broker_.address();
    return options;
  }

  // Repeats `request` until one message arrives on the device's command topic (the tunnel and
  // the subscriber connect a moment after they were asked to) and gives that message.
  template <typename Request>
  std::optional<Json> command_after(Request request) {
    // Each call starts a new subscriber that takes a single message, so the result belongs to the
    // requests made during this call.
    CommandSubscriber sub(broker_, "frontend/DEV/command");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!sub.done() && std::chrono::steady_clock::now() < deadline) {
      // May run many times before the first message arrives, so the request has to be one that can
      // be repeated with the same outcome, such as a correct login or a logout.
      request();
      std::this_thread::sleep_for(200ms);
    }
    // Reached when the time ran out. Callers have to check the result before they use it.
    if (!sub.done()) {
      return std::nullopt;
    }
    return Json::parse(sub.received());
  }

  // The order of these members matters: the broker is created first and destroyed last, so it is
  // there for the whole life of the app, and client_ has to exist before http_ refers to it.
  MosquittoBroker broker_;
  AppProcess app_{app_options()};
  HttpClient client_;
  AccountsHttp http_{client_};
  VorlanPeer peer_{"ROOT-1", "vn-7", "DEV"};
};

TEST_F(AccountsNotification, LoginAndLogoutTellTheDeviceTheLevelThroughItsVirtualNode) {
  ASSERT_EQ(http_.list("DEV")["success"], true);
  // The device's tunnel exists once a view has opened its WebSocket for this broker.
  WsClient browser(view());

  auto login = command_after([&] {
    Json reply = http_.call(client_.post_form("/api/v1/user/login", {{"uuid", "DEV"},
                                                                     {"server", broker_.address()},
                                                                     {"level", "42"},
                                                                     {"password", "tovek418"},
                                                                     {"is_admin", "true"}}));
    // Inside the lambda a failed ASSERT ends only this request; command_after keeps repeating it
    // until its deadline.
    ASSERT_EQ(reply["success"], true) << reply;
  });
  ASSERT_TRUE(login) << app_.describe();
  // The device is told the level posted with the login, 42, and not the superuser's own level of
  // 99. The command names the virtual node and its root as the peer announced them.
  EXPECT_EQ(*login, Json::parse(R"({"action":"update","uuid":"DEV","data":)"
                                R"({"vnode_id":"vn-7","vnode_root":"ROOT-1","data_2000":42}})"));

  auto logout = command_after([&] { EXPECT_EQ(http_.logout("DEV", broker_.address()), kOk); });
  ASSERT_TRUE(logout) << app_.describe();
  // A logout sends the same command with level 0.
  EXPECT_EQ(*logout, Json::parse(R"({"action":"update","uuid":"DEV","data":)"
                                 R"({"vnode_id":"vn-7","vnode_root":"ROOT-1","data_2000":0}})"));
  // The address is escaped because its dots would otherwise match any character.
  EXPECT_TRUE(app_.wait_line(
      Stream::err, std::regex(".*notifying device DEV@" + regex_escape(broker_.address()) + ".*")));
}

TEST_F(AccountsNotification, AnOrdinaryLoginTellsItsOwnLevel) {
  // The token call lists the device first and so creates its superuser. It runs before the update
  // is sent, since it is an argument of that call.
  ASSERT_EQ(http_.update("DEV", http_.token("DEV", "tovek418"),
                         Json::array({ordinary("op", 7, "seven")})),
            kOk);
  WsClient browser(view());
  auto login = command_after([&] {
    EXPECT_EQ(http_.call(client_.post_form("/api/v1/user/login", {{"uuid", "DEV"},
                                                                  {"server", broker_.address()},
                                                                  {"level", "7"},
                                                                  {"password", "seven"},
                                                                  {"is_admin", "false"}})),
              kOk);
  });
  ASSERT_TRUE(login) << app_.describe();
  // For an ordinary user the posted level is also the level of the account, so the device is told
  // 7.
  EXPECT_EQ((*login)["data"]["data_2000"], 7);
  EXPECT_EQ((*login)["data"]["vnode_id"], "vn-7");
}

}  // namespace
}  // namespace lumivar::test
