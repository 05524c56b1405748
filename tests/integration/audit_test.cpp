// The audit trail through the real binary: one test per category (access, config, request,
// device, and the trail's own events), the route's access rule, a restart, rotation, a full
// disk, and a trail free of passwords, hashes and tokens.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kShellOrigin = "lumivar://lumivar";
constexpr const char* kInitialPassword = "tovek418";
const std::regex kLoopbackSource(R"(127\.0\.0\.1:\d+)");

AppOptions app_options(EnvVars env = {}, fs::path work_dir = {}) {
  env.emplace_back("LUMIVAR_PASSWORD_HASH_LIMITS", "minimum");
  return AppOptions{.work_dir = std::move(work_dir), .env = std::move(env)};
}

Json body_of(const HttpResponse& response) {
  return Json::parse(response.body);
}

// Every record of the trail's files, oldest first.
std::vector<Json> trail_on_disk(const fs::path& dir) {
  std::vector<Json> out;
  std::vector<fs::path> files;
  for (int n = 20; n >= 1; --n) {
    files.push_back(dir / ("hmi-audit.log." + std::to_string(n)));
  }
  files.push_back(dir / "hmi-audit.log");
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      out.push_back(Json::parse(line));
    }
  }
  return out;
}

// The newest records through the route, newest first.
std::vector<Json> trail_of(HttpClient& client, const std::string& query = "limit=1000") {
  const HttpResponse response = client.get("/api/v1/audit?" + query);
  EXPECT_EQ(response.status, 200u) << response.body;
  const Json reply = body_of(response);
  EXPECT_EQ(reply["success"], true) << reply;
  return reply["data"]["records"].get<std::vector<Json>>();
}

// The newest record of `type`, waiting until it has been written.
Json newest(HttpClient& client, const std::string& type) {
  Json found;
  eventually([&] {
    for (const Json& record : trail_of(client)) {
      if (record["type"] == type) {
        found = record;
        return true;
      }
    }
    return false;
  });
  EXPECT_FALSE(found.is_null()) << "no record of type " << type;
  return found;
}

void expect_record(const Json& record, const std::string& category, const std::string& result,
                   const std::string& origin = "") {
  EXPECT_EQ(record["category"], category) << record;
  EXPECT_EQ(record["result"], result) << record;
  EXPECT_TRUE(std::regex_match(record["source"]["address"].get<std::string>(), kLoopbackSource))
      << record;
  if (origin.empty()) {
    EXPECT_FALSE(record["source"].contains("origin")) << record;
  } else {
    EXPECT_EQ(record["source"]["origin"], origin) << record;
  }
  EXPECT_TRUE(record["id"].is_number_unsigned()) << record;
  EXPECT_TRUE(record["time"].is_string()) << record;
}

HttpResponse login(HttpClient& client, const std::string& device, const std::string& level,
                   const std::string& password, bool superuser, Headers headers = {}) {
  return client.post_form("/api/v1/user/login",
                          {{"uuid", device},
                           {"server", "127.0.0.1:1883"},
                           {"level", level},
                           {"password", password},
                           {"is_admin", superuser ? "true" : "false"}},
                          std::move(headers));
}

TEST(AuditTest, AccessLoginsLogoutsAndLockOuts) {
  LV_START_APP(app, app_options());
  HttpClient client;
  ASSERT_EQ(client.get("/api/v1/user/list?uuid=DEV").status, 200u);

  EXPECT_EQ(body_of(login(client, "DEV", "99", "wrong", true))["success"], false);
  Json record = newest(client, "login");
  expect_record(record, "access", "failure");
  EXPECT_EQ(record["subject"]["device"], "DEV");
  EXPECT_EQ(record["subject"]["level"], 99);
  EXPECT_EQ(record["subject"]["superuser"], true);

  const Json reply =
      body_of(login(client, "DEV", "99", kInitialPassword, true, {{"Origin", kShellOrigin}}));
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["data"]["default_password"], true) << reply;
  record = newest(client, "login");
  expect_record(record, "access", "success", kShellOrigin);
  EXPECT_EQ(record["subject"]["default_password"], true);

  ASSERT_EQ(body_of(client.post_form("/api/v1/user/logout",
                                     {{"uuid", "DEV"}, {"server", "127.0.0.1:1883"}}))["success"],
            true);
  record = newest(client, "logout");
  expect_record(record, "access", "success");
  EXPECT_EQ(record["subject"]["server"], "127.0.0.1:1883");

  // Guessing: after the throttle's count of failures the pair is locked out.
  for (int i = 0; i < 6; ++i) {
    login(client, "LOCKED", "1", "guess", false);
  }
  record = newest(client, "login_throttled");
  expect_record(record, "access", "failure");
  EXPECT_EQ(record["subject"]["device"], "LOCKED");
}

TEST(AuditTest, ConfigViewsAndUsers) {
  LV_START_APP(app, app_options());
  HttpClient client;
  const std::string info = R"({"name":"Pump","device_name":"P1","version":3})";
  const std::string zip =
      ZipBuilder().file("index.html", "<html></html>").file("view-info.json", info).bytes();
  ASSERT_EQ(
      client.post_multipart("/api/v1/views", MultipartBody().add_file("file", "Pump.zip", zip))
          .status,
      200u);
  Json record = newest(client, "view_uploaded");
  expect_record(record, "config", "success");
  EXPECT_EQ(record["subject"]["file"], "Pump.zip");

  const Json views = body_of(client.get("/api/v1/views"));
  const std::uint64_t id = views["data"]["views"][0]["id"];
  client.send(HttpRequest{.method = "PUT", .target = "/api/v1/views?id=" + std::to_string(id)});
  record = newest(client, "default_view_changed");
  expect_record(record, "config", "success");
  EXPECT_EQ(record["subject"]["view_id"], std::to_string(id));

  Json view = views["data"]["views"][0];
  view["bound_devices"] = {"DEV-A", "DEV-B"};
  client.post_form("/api/v1/views/bind_devices", {{"view", view.dump()}});
  record = newest(client, "view_bindings_changed");
  expect_record(record, "config", "success");
  EXPECT_EQ(record["subject"]["bound_devices"], (Json{"DEV-A", "DEV-B"}));

  client.post_form("/api/v1/views/refresh_local", {});
  expect_record(newest(client, "views_rescanned"), "config", "success");

  client.send(HttpRequest{.method = "DELETE", .target = "/api/v1/views?id=987654"});
  record = newest(client, "view_deleted");
  expect_record(record, "config", "failure");
  EXPECT_EQ(record["subject"]["view_id"], "987654");
  EXPECT_FALSE(record["subject"]["error"].get<std::string>().empty()) << record;

  client.get("/api/v1/user/list?uuid=DEV");
  const std::string token =
      body_of(login(client, "DEV", "99", kInitialPassword, true))["data"]["token"];
  ASSERT_EQ(body_of(client.post_form(
                "/api/v1/user/update",
                {{"uuid", "DEV"},
                 {"token", token},
                 {"users", R"([{"name":"op","level":3,"password":"op-pw"}])"}}))["success"],
            true);
  record = newest(client, "users_changed");
  expect_record(record, "config", "success");
  EXPECT_EQ(record["subject"]["added"], (Json::parse(R"([{"name":"op","level":3}])")));
  // Without a superuser's token nothing is saved, and that is recorded too.
  client.post_form("/api/v1/user/update", {{"uuid", "DEV"}, {"token", "forged"}, {"users", "[]"}});
  EXPECT_TRUE(eventually([&] {
    const auto records = trail_of(client, "limit=1");
    return !records.empty() && records[0]["type"] == "users_changed" &&
           records[0]["result"] == "failure";
  }));
}

TEST(AuditTest, RequestRefusalsAndCaps) {
  LV_START_APP(app, app_options({{"LUMIVAR_MAX_CONNECTIONS_PER_CLIENT", "3"},
                                 {"LUMIVAR_TUNNEL_LIMIT", "1"}}));
  HttpClient client;
  EXPECT_EQ(client.post_form("/api/v1/views/refresh_local", {}, {{"Origin", "http://evil.example"}})
                .status,
            403u);
  Json record = newest(client, "foreign_origin");
  expect_record(record, "request", "failure", "http://evil.example");
  EXPECT_EQ(record["subject"]["path"], "/api/v1/views/refresh_local");
  EXPECT_EQ(record["subject"]["method"], "POST");

  EXPECT_EQ(
      client
          .send(HttpRequest{
              .target = "/api/v1/views", .headers = {{"Host", "evil.example"}}, .add_host = false})
          .status,
      421u);
  record = newest(client, "foreign_host");
  expect_record(record, "request", "failure");
  EXPECT_EQ(record["subject"]["host"], "evil.example");

  EXPECT_EQ(client.get("/api/v1/views/change/DEV", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403u);
  expect_record(newest(client, "cross_site_get"), "request", "failure");

  // A body past its route's limit (1 MiB for a login).
  {
    HttpClient sender;
    EXPECT_EQ(
        sender
            .send(HttpRequest{.method = "POST",
                              .target = "/api/v1/user/login",
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = "password=" + std::string(2u << 20, 'x')})
            .status,
        413u);
  }
  record = newest(client, "body_cap");
  expect_record(record, "request", "failure");
  EXPECT_EQ(record["subject"]["path"], "/api/v1/user/login");

  // The tunnel cap: one tunnel, so a second device is refused before the upgrade.
  {
    WsClient first(WsOptions{.target = "/ws/A?server=127.0.0.1:1"});
    // A's tunnel is attached once its 101 has gone out.
    ASSERT_TRUE(eventually([&] {
      return client.get("/api/v1/bridge/status").body.find(R"("id":"A")") != std::string::npos;
    }));
    EXPECT_EQ(WsClient::refused(WsOptions{.target = "/ws/B?server=127.0.0.1:1"}).status, 503u);
  }
  record = newest(client, "tunnel_cap");
  expect_record(record, "request", "failure");
  EXPECT_EQ(record["subject"]["device"], "B");

  // The connection cap: the reader's own connection and two held ones fill it.
  {
    std::vector<std::unique_ptr<TcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<TcpSocket>("127.0.0.1", AppProcess::kPort));
      held.back()->send_all("GET / HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(200ms);
    const std::string refused = raw_exchange("127.0.0.1", AppProcess::kPort,
                                             "GET / HTTP/1.1\r\nHost: 127.0.0.1:8149\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  }
  record = newest(client, "connection_cap");
  EXPECT_EQ(record["category"], "request");
  EXPECT_EQ(record["result"], "failure");
  EXPECT_NE(record["subject"]["reason"].get<std::string>().find("too many connections"),
            std::string::npos);
}

TEST(AuditTest, DeviceChangesLevelNotificationsAndDebugExports) {
  LV_START_APP(app, app_options());
  HttpClient client;
  ASSERT_EQ(client.get("/api/v1/views/change/DEV-7").status, 200u);
  Json record = newest(client, "current_device_changed");
  expect_record(record, "device", "success");
  EXPECT_EQ(record["subject"]["device"], "DEV-7");

  client.get("/api/v1/user/list?uuid=DEV-7");
  ASSERT_EQ(body_of(login(client, "DEV-7", "42", kInitialPassword, true))["success"], true);
  record = newest(client, "level_notified");
  expect_record(record, "device", "success");
  EXPECT_EQ(record["subject"]["level"], 42);
  EXPECT_EQ(record["subject"]["server"], "127.0.0.1:1883");

  const fs::path exported = app.work_dir() / "debug.txt";
  const Json data = Json::array();
  ASSERT_EQ(body_of(client.post_form("/api/v1/debug/export",
                                     {{"save_path", exported.string()}, {"data", data.dump()}},
                                     {{"Origin", kShellOrigin}}))["success"],
            true);
  record = newest(client, "debug_exported");
  expect_record(record, "device", "success", kShellOrigin);
  EXPECT_EQ(record["subject"]["path"], exported.string());
}

TEST(AuditTest, OnlyTheShellPageAndLoopbackClientsWithoutAForeignOriginReadTheTrail) {
  LV_START_APP(app, app_options());
  HttpClient client;
  EXPECT_EQ(client.get("/api/v1/audit").status, 200u);
  EXPECT_EQ(client.get("/api/v1/audit", {{"Origin", kShellOrigin}}).status, 200u);
  EXPECT_EQ(client.get("/api/v1/audit", {{"Origin", "http://127.0.0.1:8149"}}).status, 200u);
  for (const Headers& refused :
       {Headers{{"Origin", "http://localhost:5173"}}, Headers{{"X-Forwarded-For", "10.0.0.9"}}}) {
    const HttpResponse response = client.get("/api/v1/audit", refused);
    EXPECT_EQ(response.status, 403u) << refused[0].first;
    EXPECT_EQ(body_of(response)["success"], false);
  }
  EXPECT_EQ(newest(client, "audit_read_refused")["category"], "request");
  EXPECT_EQ(body_of(client.get("/api/v1/audit?limit=0"))["success"], false);
  EXPECT_EQ(body_of(client.get("/api/v1/audit?since_id=x"))["success"], false);
}

TEST(AuditTest, TheTrailSurvivesARestartAndIdsKeepGrowing) {
  TempDir work{"lumivar-audit"};
  std::uint64_t last = 0;
  {
    LV_START_APP(app, app_options({}, work.path()));
    HttpClient client;
    client.get("/api/v1/views/change/ONE");
    last = newest(client, "current_device_changed")["id"];
    EXPECT_EQ(app.stop(), ExitStatus::killed(SIGTERM));
  }
  auto records = trail_on_disk(work.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["type"], "started");
  EXPECT_EQ(records.front()["category"], "audit");
  EXPECT_EQ(records.back()["type"], "stopped");
  EXPECT_EQ(records.back()["subject"]["signal"], "TERM");
  {
    LV_START_APP(app, app_options({}, work.path()));
    HttpClient client;
    client.get("/api/v1/views/change/TWO");
    EXPECT_GT(newest(client, "current_device_changed")["id"].get<std::uint64_t>(), last + 1);
  }
  records = trail_on_disk(work.path());
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["id"].get<std::uint64_t>(), records[i - 1]["id"].get<std::uint64_t>() + 1)
        << records[i];
  }
}

TEST(AuditTest, TheTrailRotatesAtItsSizeAndKeepsItsOldFiles) {
  LV_START_APP(
      app, app_options({{"LUMIVAR_AUDIT_MAX_BYTES", "4096"}, {"LUMIVAR_AUDIT_KEEP_FILES", "2"}}));
  HttpClient client;
  for (int i = 0; i < 80; ++i) {
    client.get("/api/v1/views/change/DEVICE-" + std::to_string(i));
  }
  ASSERT_TRUE(eventually([&] {
    const auto records = trail_of(client, "limit=1");
    return !records.empty() && records[0]["subject"]["device"] == "DEVICE-79";
  }));
  const fs::path dir = app.work_dir();
  EXPECT_TRUE(fs::exists(dir / "hmi-audit.log.1"));
  EXPECT_TRUE(fs::exists(dir / "hmi-audit.log.2"));
  EXPECT_FALSE(fs::exists(dir / "hmi-audit.log.3"));
  for (const char* name : {"hmi-audit.log", "hmi-audit.log.1", "hmi-audit.log.2"}) {
    EXPECT_LE(fs::file_size(dir / name), 4096u) << name;
  }
  // The route reads across the files: the newest 30 come back in order.
  const auto newest30 = trail_of(client, "limit=30");
  ASSERT_EQ(newest30.size(), 30u);
  for (std::size_t i = 1; i < newest30.size(); ++i) {
    EXPECT_EQ(newest30[i]["id"].get<std::uint64_t>() + 1,
              newest30[i - 1]["id"].get<std::uint64_t>());
  }
}

// A trail whose file takes no writes (the full-device node in its place): requests still
// answer; once a file can be written again, the loss comes first, counted.
TEST(AuditTest, AFullDiskLosesRecordsButNotRequestsAndTheLossIsRecorded) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  TempDir work{"lumivar-audit"};
  fs::create_symlink("/dev/full", work / "hmi-audit.log");
  LV_START_APP(app, app_options({}, work.path()));
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.get("/api/v1/views/change/FULL-" + std::to_string(i)).status, 200u);
  }
  EXPECT_EQ(client.get("/api/v1/user/list?uuid=DEV").status, 200u);
  EXPECT_TRUE(trail_of(client).empty());
  fs::remove(work / "hmi-audit.log");
  client.get("/api/v1/views/change/AFTER");
  ASSERT_TRUE(eventually([&] {
    const auto records = trail_of(client);
    return !records.empty() && records[0]["subject"]["device"] == "AFTER";
  }));
  const auto records = trail_on_disk(work.path());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]["type"], "records_lost");
  EXPECT_EQ(records[0]["category"], "audit");
  EXPECT_EQ(records[0]["result"], "failure");
  // started and five device changes at least; none of them is in the file.
  EXPECT_GE(records[0]["subject"]["write_failed"].get<std::uint64_t>(), 6u);
  EXPECT_NE(records[0]["subject"]["error"].get<std::string>().find("No space left on device"),
            std::string::npos);
  EXPECT_EQ(records.back()["subject"]["device"], "AFTER");
  EXPECT_TRUE(app.running());
}

TEST(AuditTest, NoPasswordHashOrTokenEverReachesTheTrail) {
  LV_START_APP(app, app_options());
  HttpClient client;
  client.get("/api/v1/user/list?uuid=DEV");
  login(client, "DEV", "99", "wrong-secret-1", true);
  const Json reply = body_of(login(client, "DEV", "99", kInitialPassword, true));
  const std::string token = reply["data"]["token"];
  client.post_form("/api/v1/user/update",
                   {{"uuid", "DEV"},
                    {"token", token},
                    {"users", R"([{"name":"op","level":3,"password":"op-secret-2"}])"}});
  client.post_form("/api/v1/user/change_password",
                   {{"uuid", "DEV"}, {"old", kInitialPassword}, {"new", "su-secret-3"}});
  login(client, "DEV", "3", "op-secret-2", false);
  login(client, "DEV", "99", "su-secret-3", true);
  // A password in the query of a refused request is not recorded either.
  client.send(HttpRequest{.method = "POST",
                          .target = "/api/v1/user/login?password=query-secret-4",
                          .headers = {{"Origin", "http://evil.example"}}});
  ASSERT_TRUE(eventually([&] { return trail_of(client).size() >= 10; }));
  const std::string text = read_file(app.work_dir() / "hmi-audit.log");
  for (const std::string& secret :
       {std::string("wrong-secret-1"), std::string(kInitialPassword), std::string("op-secret-2"),
        std::string("su-secret-3"), std::string("query-secret-4"), std::string("$argon2"), token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("superuser_password_changed"), std::string::npos);
}

}  // namespace
}  // namespace lumivar::test
