// Link health of the real binary against a real mosquitto broker: the tunnel counters of
// GET /api/v1/bridge/status, the connected → lost → connected course as the broker stops and
// starts again, and GET /metrics in the Prometheus text format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/mosquitto.h"
#include "support/ws_client.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Liveness bound only; it never measures speed.
constexpr auto kPatience = 30s;

using ::lumivar::test::eventually;

// RFC 3339 with milliseconds or without, "Z" or an offset.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");

class LinkHealthTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.wait_ready()); }

  static WsOptions device(const std::string& id, const std::string& server) {
    WsOptions o;
    o.target = "/ws/" + id + "?server=" + server;
    return o;
  }

  // The envelope of GET /api/v1/bridge/status.
  Json status_reply() {
    const HttpResponse reply = http.get("/api/v1/bridge/status");
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return Json::parse(reply.body);
  }

  // The status entry of one tunnel; null when there is none.
  Json tunnel(const std::string& id, const std::string& server) {
    const Json reply = status_reply();
    for (const Json& entry : reply["data"]["tunnels"]) {
      if (entry["id"] == id && entry["server"] == server) {
        return entry;
      }
    }
    return nullptr;
  }

  // Publishes `body` until the browser receives a snapshot in which `name` has `value`.
  bool publish_until(WsClient& browser, const std::string& id, const std::string& body,
                     const std::string& name, const Json& value) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!broker.publish("frontend/" + id + "/data", body)) {
        return false;
      }
      const auto round = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < round) {
        auto got = browser.read(1s);
        if (!got) {
          break;
        }
        const Json snapshot = Json::parse(*got);
        if (snapshot["data"].contains(name) && snapshot["data"][name] == value) {
          return true;
        }
      }
    }
    return false;
  }

  MosquittoBroker broker;
  AppProcess app;
  HttpClient http;
};

TEST_F(LinkHealthTest, WithoutTunnelsTheListIsEmpty) {
  EXPECT_EQ(status_reply(), Json::parse(R"({"success":true,"message":"","data":{"tunnels":[]}})"));
}

TEST_F(LinkHealthTest, CountersFollowTheTrafficOfTheirTunnel) {
  WsClient browser(device("DEV", broker.address()));
  WsClient other(device("OTHER", broker.address()));
  ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})", "data_1", 1))
      << app.describe();
  const Json before = tunnel("DEV", broker.address());
  ASSERT_TRUE(before.is_object()) << status_reply();

  // One message that is no payload, two that are, and one browser frame to the device.
  ASSERT_TRUE(broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":[1]})"));
  ASSERT_TRUE(broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":{"data_1":2}})"));
  ASSERT_TRUE(broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":{"data_2":3}})"));
  browser.send_text(R"({"action":"update"})");

  const auto received = before["messages_received"].get<std::uint64_t>();
  Json now;
  ASSERT_TRUE(eventually([&] {
    now = tunnel("DEV", broker.address());
    return now["messages_received"] == received + 3 && now["messages_rejected"] == 1 &&
           now["frames_published"] == 1 && now["snapshots_sent"] > before["snapshots_sent"];
  })) << now;
  EXPECT_EQ(now["connected"], true);
  EXPECT_EQ(now["reconnects"], 0);
  EXPECT_EQ(now["frames_dropped"], 0);
  EXPECT_EQ(now["browsers"], 1);
  EXPECT_TRUE(std::regex_match(now["state_changed_at"].get<std::string>(), kRfc3339)) << now;
  EXPECT_TRUE(std::regex_match(now["last_message_at"].get<std::string>(), kRfc3339)) << now;
  EXPECT_GE(now["last_message_age_ms"].get<std::int64_t>(), 0);
  // The members in their order.
  std::vector<std::string> names;
  for (const auto& [name, value] : now.items()) {
    names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "server", "connected", "state_changed_at",
                                      "last_message_at", "last_message_age_ms", "messages_received",
                                      "messages_rejected", "reconnects", "snapshots_sent",
                                      "frames_published", "frames_dropped", "browsers"}));

  // The other device's tunnel has heard nothing: no message time, no age.
  const Json quiet = tunnel("OTHER", broker.address());
  EXPECT_EQ(quiet["messages_received"], 0);
  EXPECT_TRUE(quiet["last_message_at"].is_null()) << quiet;
  EXPECT_TRUE(quiet["last_message_age_ms"].is_null()) << quiet;
  // Tunnels are listed by device id.
  const Json tunnels = status_reply()["data"]["tunnels"];
  ASSERT_EQ(tunnels.size(), 2U);
  EXPECT_EQ(tunnels[0]["id"], "DEV");
  EXPECT_EQ(tunnels[1]["id"], "OTHER");

  // Closing the browser lowers the count of attached browsers; the tunnel stays.
  browser.close(1001);
  EXPECT_TRUE(eventually([&] { return tunnel("DEV", broker.address())["browsers"] == 0; }));
}

TEST_F(LinkHealthTest, ConnectedLostAndConnectedAgainAsTheBrokerStopsAndStarts) {
  WsClient browser(device("DEV", broker.address()));
  ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})", "data_1", 1));
  const Json up = tunnel("DEV", broker.address());
  ASSERT_EQ(up["connected"], true) << up;

  broker.stop();
  Json lost;
  ASSERT_TRUE(eventually([&] {
    lost = tunnel("DEV", broker.address());
    return lost["connected"] == false;
  })) << lost;
  EXPECT_NE(lost["state_changed_at"], up["state_changed_at"]);
  // A frame while the broker is away is dropped and counted.
  browser.send_text("lost frame");
  EXPECT_TRUE(eventually([&] { return tunnel("DEV", broker.address())["frames_dropped"] == 1; }));

  broker.start();
  ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":2}})", "data_1", 2))
      << app.describe();
  const Json again = tunnel("DEV", broker.address());
  EXPECT_EQ(again["connected"], true) << again;
  EXPECT_EQ(again["reconnects"], 1) << again;
  EXPECT_EQ(again["frames_published"], 0);
  EXPECT_LT(again["last_message_age_ms"].get<std::int64_t>(), 30'000);
}

// A parsed exposition: every sample line by its full series text ("name{labels}").
struct Exposition {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;  // family name to "counter" or "gauge"
};

// Parses the text and checks its shape: HELP then TYPE before a family's samples, every sample
// of a declared family, no family declared twice, no series twice, a newline at the end.
Exposition parse_exposition(const std::string& text) {
  Exposition out;
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  const std::regex help(R"(# HELP ([a-z_]+) .+)");
  const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge))");
  const std::regex sample(R"(([a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? (\S+))");
  std::istringstream lines(text);
  std::string line;
  std::string family;
  std::string helped;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, help)) {
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], helped) << line;
      EXPECT_FALSE(out.types.contains(m[1])) << "declared twice: " << line;
      family = m[1];
      out.types[family] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(m[1], family) << "outside its family: " << line;
      const std::string series = line.substr(0, line.rfind(' '));
      EXPECT_FALSE(out.samples.contains(series)) << "series twice: " << line;
      out.samples[series] = m[5];
    } else {
      ADD_FAILURE() << "not exposition text: " << line;
    }
  }
  return out;
}

TEST_F(LinkHealthTest, MetricsCarryTunnelsRequestsClientsQueuesAndPeers) {
  // A device id that needs escaping in a label value.
  const std::string odd_id = "a\"b\\c";
  WsClient browser(device("DEV", broker.address()));
  WsClient odd(device("a%22b%5Cc", broker.address()));
  ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})", "data_1", 1));
  ASSERT_TRUE(eventually([&] { return tunnel(odd_id, broker.address()).is_object(); }));
  EXPECT_EQ(http.get("/api/v1/views/change/DEV").status, 200U);
  EXPECT_EQ(http.get("/api/v1/views/change/OTHER").status, 200U);
  EXPECT_EQ(http.get("/no/such/page.txt").status, 404U);

  const HttpResponse reply = http.get("/metrics");
  ASSERT_EQ(reply.status, 200U);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const Exposition metrics = parse_exposition(reply.body);

  const std::string dev = "{id=\"DEV\",server=\"" + broker.address() + "\"}";
  const std::string escaped = "{id=\"a\\\"b\\\\c\",server=\"" + broker.address() + "\"}";
  const std::map<std::string, std::string> expected = {
      {"lumivar_tunnel_connected" + dev, "1"},
      {"lumivar_tunnel_browsers" + dev, "1"},
      {"lumivar_tunnel_browsers" + escaped, "1"},
      {"lumivar_tunnel_messages_rejected_total" + dev, "0"},
      {"lumivar_tunnel_messages_received_total" + escaped, "0"},
      {"lumivar_tunnel_reconnects_total" + dev, "0"},
      {"lumivar_tunnel_frames_published_total" + dev, "0"},
      {"lumivar_tunnel_frames_dropped_total" + dev, "0"},
      {"lumivar_websocket_clients{hub=\"device\"}", "2"},
      {"lumivar_websocket_clients{hub=\"current\"}", "0"},
      {"lumivar_discovery_peers{role=\"forwarder\"}", "1"},
      {"lumivar_frames_without_tunnel_total", "0"},
      // Counted by route pattern, whatever the path; the two WebSockets as handed over.
      {"lumivar_http_requests_total{route=\"/api/v1/views/change/{uuid}\",status=\"200\"}", "2"},
      {"lumivar_http_requests_total{route=\"/*\",status=\"404\"}", "1"},
      {"lumivar_http_requests_total{route=\"/ws/{id}\",status=\"101\"}", "2"},
  };
  for (const auto& [series, value] : expected) {
    const auto found = metrics.samples.find(series);
    ASSERT_NE(found, metrics.samples.end()) << series << "\n" << reply.body;
    EXPECT_EQ(found->second, value) << series;
  }
  for (const std::string name :
       {"lumivar_tunnel_messages_received_total", "lumivar_tunnel_snapshots_sent_total"}) {
    EXPECT_GT(std::stoull(metrics.samples.at(name + dev)), 0U) << name;
  }
  EXPECT_GE(std::stod(metrics.samples.at("lumivar_tunnel_last_message_age_seconds" + dev)), 0.0);
  EXPECT_FALSE(metrics.samples.contains("lumivar_tunnel_last_message_age_seconds" + escaped));
  for (const std::string queue : {"from_device", "to_device", "current_feed"}) {
    EXPECT_TRUE(metrics.samples.contains("lumivar_queue_depth{queue=\"" + queue + "\"}")) << queue;
  }
  EXPECT_EQ(metrics.types.at("lumivar_http_requests_total"), "counter");
  EXPECT_EQ(metrics.types.at("lumivar_tunnel_connected"), "gauge");
}

}  // namespace
}  // namespace lumivar::test
