// What a page elsewhere, a rebound host name, or a view's own script can reach through the real
// binary: the Host check on every route and both WebSocket hubs, cross-site GETs that change
// state, the policy the selected view's files are served with and what a view's page may call,
// and login levels forged by a browser frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string this_host_name() {
  std::array<char, 256> name{};
  EXPECT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  return name.data();
}

WsOptions socket_to(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  WsOptions o;
  o.target = target;
  o.headers = std::move(headers);
  return o;
}

class HostCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.wait_ready()); }
  AppProcess app{AppOptions{.env = {{"LUMIVAR_ALLOWED_HOSTS", "panel.plant.example, 10.9.8.7"}}}};
};

// A page of another name that resolves to this machine sends its own name as Host, and a
// matching Origin: refused on every route, the hubs included, before anything acts.
TEST_F(HostCheckTest, HostsThatDoNotNameThisMachineAreMisdirected) {
  HttpClient client;
  const std::string foreign = "evil.example:8149";
  const Headers evil = {{"Host", foreign}, {"Origin", "http://" + foreign}};
  const HttpRequest requests[] = {
      {.target = "/", .headers = evil},
      {.target = "/api/v1/version", .headers = evil},
      {.target = "/api/v1/user/list?uuid=REBOUND", .headers = evil},
      {.method = "POST", .target = "/api/v1/user/logout", .headers = evil},
      {.method = "OPTIONS",
       .target = "/api/v1/views",
       .headers = {{"Host", foreign},
                   {"Origin", "http://localhost:5173"},
                   {"Access-Control-Request-Method", "POST"}}},
  };
  for (const HttpRequest& request : requests) {
    const auto response = client.send(request);
    EXPECT_EQ(response.status, 421u) << request.method << " " << request.target;
    EXPECT_EQ(response.body,
              "421 Misdirected Request: the Host header does not name this machine\n");
  }
  for (const char* target : {"/ws/current", "/ws/DEV?server=127.0.0.1:1883"}) {
    EXPECT_EQ(WsClient::refused(socket_to(target, evil)).status, 421u) << target;
  }
  // Names of this machine, and those of the setting, pass.
  const std::string host = this_host_name();
  for (const std::string& good :
       {std::string("127.0.0.1:8149"), std::string("localhost:8149"), std::string("[::1]:8149"),
        host + ":8149", std::string("panel.plant.example:8149"), std::string("10.9.8.7")}) {
    EXPECT_EQ(client.get("/api/v1/version", {{"Host", good}}).status, 200u) << good;
    EXPECT_EQ(WsClient::refused(socket_to("/ws/current", {{"Host", good}})).status, 101u) << good;
  }
}

class ViewPageTest : public SharedAppTest {};

// The selected view's files carry a policy that sandboxes their pages (an opaque origin, so
// every request of theirs says Origin "null"); what such a page may and may not reach.
TEST_F(ViewPageTest, AViewsPageReachesItsFilesAndTheDeviceSocketAndNothingOfTheOperators) {
  HttpClient client;
  const auto view = client.get("/view/");
  const auto policy = view.header("Content-Security-Policy");
  ASSERT_TRUE(policy) << view.status;
  EXPECT_TRUE(policy->starts_with("sandbox allow-scripts ")) << *policy;
  EXPECT_EQ(policy->find("allow-same-origin"), std::string::npos) << *policy;
  EXPECT_NE(policy->find("connect-src 'self' http://127.0.0.1:8149 ws://127.0.0.1:8149;"),
            std::string::npos)
      << *policy;
  EXPECT_EQ(view.header("Access-Control-Allow-Origin"), "*");

  const Headers page = {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}};
  TempDir out;
  struct Case {
    HttpRequest request;
    unsigned status;
  };
  const Case cases[] = {
      {{.method = "POST",
        .target = "/api/v1/debug/export",
        .headers = {{"Origin", "null"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        .body = form_urlencode({{"save_path", (out / "x.sh").string()}, {"data", "[]"}})},
       403},
      {{.method = "POST", .target = "/api/v1/views/refresh_local", .headers = page}, 403},
      {{.method = "DELETE", .target = "/api/v1/views?id=1", .headers = page}, 403},
      {{.method = "PUT", .target = "/api/v1/views?id=1", .headers = page}, 403},
      {{.method = "POST", .target = "/api/v1/user/login", .headers = page}, 403},
      {{.method = "POST", .target = "/api/v1/debug", .headers = page}, 403},
      {{.target = "/api/v1/views/change/FROMVIEW", .headers = page}, 403},
      {{.target = "/api/v1/user/list?uuid=FROMVIEW", .headers = page}, 403},
  };
  for (const Case& c : cases) {
    const auto response = client.send(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_FALSE(response.header("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(std::filesystem::exists(out / "x.sh"));
  // Its device socket opens; the debug stream is the operator's.
  EXPECT_EQ(
      WsClient::refused(socket_to("/ws/DEV?server=127.0.0.1:1883", {{"Origin", "null"}})).status,
      101u);
  EXPECT_EQ(WsClient::refused(socket_to("/ws/current", {{"Origin", "null"}})).status, 403u);
}

// Waits for `count` messages on `topic` with mosquitto_sub, each printed on a line.
class Subscriber {
 public:
  Subscriber(const MosquittoBroker& broker, const std::string& topic, int count)
      : child_(SpawnOptions{.program = "/usr/bin/mosquitto_sub",
                            .args = {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                     topic, "-C", std::to_string(count)},
                            .stdout_path = dir_ / "out"}) {}
  bool done() { return !child_.running(); }
  std::string received() { return read_file(dir_ / "out"); }

 private:
  TempDir dir_{"lumivar-sub"};
  ChildProcess child_;
};

// A device learns the operator's level from "data_2000" on its command topic; a browser frame
// may not say it. Forged frames are sent before each ordinary one, so any that got through would
// be among the first the device sees.
TEST(LoginLevelTest, ABrowserFrameSettingTheLevelNeverReachesTheDevice) {
  MosquittoBroker broker;
  LV_START_APP(app);
  WsClient browser(socket_to("/ws/DEV?server=" + broker.address(), {}));
  Subscriber device(broker, "frontend/DEV/command", 3);
  const std::string forged = R"({"action":"update","uuid":"DEV","data":{"data_2000":99}})";
  const std::string escaped = R"({"action":"update","Data":{"data_\u0032000":99}})";
  const std::string command = R"({"action":"update","uuid":"DEV","data":{"data_10004":1}})";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!device.done() && std::chrono::steady_clock::now() < deadline) {
    browser.send_text(forged);
    browser.send_text(escaped);
    browser.send_text(command);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(device.done()) << app.describe();
  EXPECT_EQ(device.received(), command + "\n" + command + "\n" + command + "\n");

  const Json status = Json::parse(HttpClient().get("/api/v1/bridge/status").body);
  std::uint64_t dropped = 0;
  for (const Json& tunnel : status["data"]["tunnels"]) {
    if (tunnel["id"] == "DEV") {
      dropped = tunnel["frames_dropped"].get<std::uint64_t>();
    }
  }
  EXPECT_GE(dropped, 6u) << status;
  EXPECT_TRUE(app.wait_line(
      Stream::err,
      std::regex(".*level=warning msg=\"browser frame sets the login level.* device=DEV( .*)?")))
      << app.describe();
}

}  // namespace
}  // namespace lumivar::test
