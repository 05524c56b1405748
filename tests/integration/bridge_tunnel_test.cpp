// The MQTT tunnels of the real binary against real mosquitto brokers: one connection per device
// and broker with the tunnel's client options, the connected and connection-lost lines, one
// reader task however often the broker restarts, the retried first connection, and what the
// reader task does with the messages it gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/eventually.h"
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

// Liveness bounds only; they never measure speed.
constexpr auto kPatience = 30s;

using ::lumivar::test::eventually;

using Broker = MosquittoBroker;

class BridgeTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.wait_ready()); }

  static WsOptions device(const std::string& id, const std::string& server) {
    WsOptions o;
    o.target = "/ws/" + id + "?server=" + server;
    return o;
  }

  // Publishes `body` on the data topic of `topic_id` until `browser` receives a snapshot that
  // `accept` takes (the tunnel subscribes a moment after it connects).
  static std::optional<Json> publish_until(const Broker& broker, WsClient& browser,
                                           const std::string& topic_id, const std::string& body,
                                           const std::function<bool(const Json&)>& accept) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      broker.publish("frontend/" + topic_id + "/data", body);
      const auto round = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < round) {
        auto got = browser.read(1s);
        if (!got) {
          break;
        }
        if (Json snapshot = Json::parse(*got); accept(snapshot)) {
          return snapshot;
        }
      }
    }
    return std::nullopt;
  }

  static std::function<bool(const Json&)> has(const std::string& name, const Json& value) {
    return [name, value](const Json& s) {
      return s.contains("data") && s["data"].contains(name) && s["data"][name] == value;
    };
  }

  // Threads of the app named as reader tasks.
  // The app's threads. Tunnels own none: their readers run on the bridge's shared executor, so
  // the count does not follow the tunnels (Paho starts a few of its own with the first client).
  int threads() {
    int count = 0;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(app.pid()) / "task";
    std::error_code ec;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      ++count;
    }
    return count;
  }

  std::size_t log_count(const std::regex& pattern) {
    return app.matching_lines(Stream::err, pattern).size();
  }

  AppProcess app;
};

std::regex log_msg(const std::string& level, const std::string& msg_pattern) {
  return std::regex("time=.* level=" + level + " msg=\"?" + msg_pattern + "\"? func=.*");
}

TEST_F(BridgeTunnelTest, OneConnectionPerDeviceAndBrokerWithTheTunnelsOptions) {
  Broker first;
  Broker second;
  const int before = threads();
  WsClient a(device("DEV", first.address()));
  WsClient b(device("DEV", first.address()));
  WsClient c(device("DEV", second.address()));

  const std::string options = "(p2, c1, k30, u'DEV')";  // MQTT 3.1.1, clean, 30 s, user DEV
  ASSERT_TRUE(eventually([&] {
    return first.clients(options).size() == 1 && second.clients(options).size() == 1;
  })) << first.log()
      << second.log();
  const std::string id_first = first.clients(options).front();
  const std::string id_second = second.clients(options).front();
  EXPECT_TRUE(std::regex_match(id_first, std::regex("DEV-[A-Za-z0-9_-]{8}-frontend")));
  EXPECT_NE(id_first, id_second);

  for (const Broker* broker : {&first, &second}) {
    const auto connected =
        log_msg("info", regex_escape("MQTT client for " + broker->address() + "@DEV connected"));
    ASSERT_TRUE(app.wait_line(Stream::err, connected)) << app.describe();
    EXPECT_EQ(log_count(connected), 1U);
  }
  EXPECT_LE(threads(), before + 3);

  // A third browser of the same pair still shares the connection.
  WsClient d(device("DEV", first.address()));
  ASSERT_TRUE(
      publish_until(first, d, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})", has("data_1", 1)));
  EXPECT_EQ(first.clients(options).size(), 1U);
  EXPECT_LE(threads(), before + 3);
}

TEST_F(BridgeTunnelTest, BrokerRestartIsLoggedAndServedByTheSameReaderTask) {
  Broker broker;
  WsClient browser(device("DEV", broker.address()));
  ASSERT_TRUE(publish_until(broker, browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})",
                            has("data_1", 1)));
  const std::string client_id = broker.clients("(p2, c1, k30, u'DEV')").at(0);
  const int before = threads();

  broker.stop();
  const auto lost =
      log_msg("error", regex_escape("MQTT connection for " + broker.address() +
                                    "@DEV (username: DEV, client id: " + client_id + ") lost: ") +
                           ".+");
  ASSERT_TRUE(app.wait_line(Stream::err, lost, kPatience)) << app.describe();
  // The cache keeps its values while the broker is away: snapshots go on.
  auto during = browser.read();
  ASSERT_TRUE(during);
  EXPECT_EQ(Json::parse(*during)["data"]["data_1"], 1);

  broker.start();
  ASSERT_TRUE(publish_until(broker, browser, "DEV", R"({"uuid":"DEV","data":{"data_1":2}})",
                            has("data_1", 2)))
      << app.describe();
  const auto connected =
      log_msg("info", regex_escape("MQTT client for " + broker.address() + "@DEV connected"));
  EXPECT_EQ(log_count(connected), 2U);
  EXPECT_EQ(log_count(lost), 1U);
  EXPECT_TRUE(eventually([&] { return threads() <= before; })) << threads() << " threads";
  // Subscribed again under the same client id, with a clean session.
  EXPECT_EQ(broker.clients("(p2, c1, k30, u'DEV')"), std::vector<std::string>{client_id});
}

TEST_F(BridgeTunnelTest, FirstConnectionIsRetriedSilentlyUntilTheBrokerIsThere) {
  Broker broker(free_port(), /*start_now=*/false);
  WsClient browser(device("DEV", broker.address()));
  std::this_thread::sleep_for(1s);  // the first attempt has failed by now
  EXPECT_EQ(log_count(std::regex(".*MQTT.*")), 0U) << app.describe();
  const int before = threads();

  broker.start();
  ASSERT_TRUE(publish_until(broker, browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})",
                            has("data_1", 1)))
      << app.describe();
  EXPECT_LE(threads(), before);  // retries and the reader take no thread
}

TEST_F(BridgeTunnelTest, DataGoesToTheCacheOfThePayloadsUuid) {
  Broker broker;
  WsClient dev(device("DEV", broker.address()));
  WsClient other(device("OTHER", broker.address()));
  // Published on DEV's topic, but the payload names OTHER: OTHER's browsers see it.
  ASSERT_TRUE(publish_until(broker, other, "DEV", R"({"uuid":"OTHER","data":{"data_7":7}})",
                            has("data_7", 7)))
      << app.describe();
  // DEV's cache holds nothing, so DEV's browser gets no snapshot at all.
  EXPECT_FALSE(dev.read(1s));
}

TEST_F(BridgeTunnelTest, WithoutAViewDataIsCachedAsIsAndTheFailureLogged) {
  Broker broker;
  WsClient browser(device("DEV", broker.address()));
  auto snapshot = publish_until(broker, browser, "DEV",
                                R"({"uuid":"DEV","data":{"data_1":3.14159,"data_b":true,)"
                                R"("data_s":"x","note":"n"}})",
                                has("data_1", 3.14159));
  ASSERT_TRUE(snapshot) << app.describe();
  EXPECT_EQ((*snapshot)["data"], Json::parse(R"({"data_1":3.14159,"data_b":true,"data_s":"x"})"));
  const auto failed =
      log_msg("error", regex_escape("failed to get data rules: default view is not set"));
  const auto as_is = log_msg("warning", regex_escape("sending data as is!"));
  EXPECT_GE(log_count(failed), 1U) << app.describe();
  EXPECT_GE(log_count(as_is), 1U);
}

TEST_F(BridgeTunnelTest, MessagesThatAreNotPayloadsAreLoggedAndDropped) {
  Broker broker;
  WsClient browser(device("DEV", broker.address()));
  ASSERT_TRUE(publish_until(broker, browser, "DEV", R"({"uuid":"DEV","data":{"data_1":1}})",
                            has("data_1", 1)));
  ASSERT_TRUE(broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":[{"data_1":2}]})"));
  ASSERT_TRUE(
      broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":{"data_1":3,"data_1":4}})"));
  const auto array = log_msg(
      "error",
      regex_escape(
          "failed to unmarshal WebSocket payload: expected object start, but encountered ["));
  ASSERT_TRUE(app.wait_line(Stream::err, array)) << app.describe();
  const auto any = log_msg("error", regex_escape("failed to unmarshal WebSocket payload: ") + ".*");
  ASSERT_TRUE(eventually([&] { return log_count(any) == 2; })) << app.describe();
  // Nothing of either message reached the cache.
  auto later = browser.read();
  ASSERT_TRUE(later);
  EXPECT_EQ(Json::parse(*later)["data"]["data_1"], 1);
}

}  // namespace
}  // namespace lumivar::test
