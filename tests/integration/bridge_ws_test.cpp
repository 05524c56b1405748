// The device and current-data WebSockets of the real binary against a real mosquitto broker:
// snapshots from device messages, browser frames to the command topic, the origin rule, slow
// browsers, the last browser leaving, and a broker restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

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
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;  // keeps member order as received

// Liveness bounds only; they never measure speed.
constexpr auto kPatience = 30s;

using Broker = MosquittoBroker;

// Waits for one message on `topic` with mosquitto_sub, printed without a line end.
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& topic)
      : child_(SpawnOptions{.program = "/usr/bin/mosquitto_sub",
                            .args = {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                     topic, "-C", "1", "-N"},
                            .stdout_path = dir_ / "out"}) {}

  bool done() { return !child_.running(); }
  std::string received() { return read_file(dir_ / "out"); }

 private:
  TempDir dir_{"lumivar-sub"};
  ChildProcess child_;
};

class BridgeWsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.wait_ready()); }

  WsOptions device(const std::string& id, const std::string& server) {
    WsOptions o;
    o.target = "/ws/" + id + "?server=" + server;
    return o;
  }
  WsOptions device(const std::string& id) { return device(id, broker.address()); }
  static WsOptions current() {
    WsOptions o;
    o.target = "/ws/current";
    return o;
  }

  // Publishes `body` for `id` until `browser` receives a snapshot that `accept` takes (the
  // tunnel subscribes a moment after the browser attached). Returns that snapshot.
  template <typename Accept>
  std::optional<Json> publish_until(WsClient& browser, const std::string& id,
                                    const std::string& body, Accept accept) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(broker.publish("frontend/" + id + "/data", body));
      const auto round = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < round) {
        auto got = browser.read(1s);
        if (!got) {
          break;
        }
        auto snapshot = Json::parse(*got);
        if (accept(snapshot)) {
          return snapshot;
        }
      }
    }
    return std::nullopt;
  }

  static std::vector<std::string> names(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& [name, value] : snapshot["data"].items()) {
      out.push_back(name);
    }
    return out;
  }

  Broker broker;
  AppProcess app;
};

TEST_F(BridgeWsTest, DeviceDataReachesTheBrowserAndTheDebugStream) {
  WsClient debug(current());
  WsClient browser(device("DEV"));
  // Members arrive out of order and with a member the cache does not keep.
  const std::string message =
      R"({"action":"data","uuid":"DEV","time":1700000000000,"data":{"data_2":"b","temp":1,"data_10":"a","data_10001":5}})";
  auto first = publish_until(browser, "DEV", message,
                             [](const Json& s) { return s["data"].contains("data_2"); });
  ASSERT_TRUE(first) << app.describe();

  // Snapshot members: action, uuid, time (the snapshot's own), data sorted by name in byte order.
  std::vector<std::string> members;
  for (const auto& [name, value] : first->items()) {
    members.push_back(name);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"action", "uuid", "time", "data"}));
  EXPECT_EQ((*first)["action"], "data");
  EXPECT_EQ((*first)["uuid"], "DEV");
  EXPECT_NE((*first)["time"], 1700000000000);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"data_10", "data_10001", "data_2"}));

  // Snapshots keep coming while the browser is attached, also when nothing changed.
  for (int i = 0; i < 3; ++i) {
    auto again = browser.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(names(Json::parse(*again)), names(*first));
  }

  // The debug stream carries the same snapshots.
  bool seen = false;
  while (!seen) {
    auto got = debug.read();
    ASSERT_TRUE(got) << "no snapshot on /ws/current";
    auto snapshot = Json::parse(*got);
    seen = snapshot["uuid"] == "DEV" && names(snapshot) == names(*first);
  }
}

TEST_F(BridgeWsTest, BrowserFramesArePublishedUnchangedOnTheCommandTopic) {
  WsClient browser(device("DEV"));
  Subscriber sub(broker, "frontend/DEV/command");
  const std::string frame = R"({"action":"update", "data":{"data_5":"1"}, "note":"<&>"})";
  // Frames sent before the tunnel or the subscriber are connected are lost; send until one lands.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!sub.done() && std::chrono::steady_clock::now() < deadline) {
    browser.send_text(frame);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(sub.done());
  EXPECT_EQ(sub.received(), frame);
}

TEST_F(BridgeWsTest, HandshakesFromOtherSitesAreRefused) {
  auto o = device("DEV");
  o.headers = {{"Origin", "http://example.com"}};
  EXPECT_EQ(WsClient::refused(o).status, 403u);
  o.headers = {};
  EXPECT_EQ(WsClient::refused(o).status, 101u);
  o.headers = {{"Origin", "http://localhost:5173"}};
  EXPECT_EQ(WsClient::refused(o).status, 101u);
  auto c = current();
  c.headers = {{"Origin", "http://example.com"}};
  EXPECT_EQ(WsClient::refused(c).status, 403u);
}

TEST_F(BridgeWsTest, CurrentIsTheDebugStreamNeverADeviceId) {
  auto o = current();
  o.target = "/ws/current?server=" + broker.address();
  WsClient debug(o);
  WsClient browser(device("DEV"));
  ASSERT_TRUE(app.wait_line(Stream::err, std::regex(".*msg=\"MQTT client for " + broker.address() +
                                                    "@DEV connected\".*")));
  EXPECT_TRUE(app.matching_lines(Stream::err, std::regex(".*@current connected.*")).empty());
}

TEST_F(BridgeWsTest, MissingServerIsLoggedAndNotUpgraded) {
  auto o = device("DEV");
  o.target = "/ws/DEV";
  auto result = WsClient::refused(o);
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, "");
  EXPECT_TRUE(
      app.wait_line(Stream::err, std::regex(".*level=error msg=\"device UUID or server cannot be "
                                            "empty\".*")));
}

TEST_F(BridgeWsTest, NormalClosingIsLoggedGoingAwayIsNot) {
  {
    WsClient browser(device("DEV"));
    browser.close(1001);
  }
  {
    WsClient browser(device("DEV"));
    browser.close(1000, "bye");
  }
  auto line = app.wait_line(Stream::err, std::regex(".*msg=\"closing websocket abnormally: .*"));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("1000"), std::string::npos) << *line;
  EXPECT_NE(line->find("bye"), std::string::npos) << *line;
  EXPECT_EQ(app.matching_lines(Stream::err, std::regex(".*closing websocket abnormally.*")).size(),
            1u);
}

TEST_F(BridgeWsTest, TheLastBrowserLeavingStopsSnapshotsButTheCacheKeepsUpdating) {
  WsClient debug(current());
  {
    WsClient browser(device("DEV"));
    ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":"old"}})",
                              [](const Json& s) { return s["data"]["data_1"] == "old"; }));
    browser.close(1001);
  }
  // Drain what was under way; then the debug stream stays silent.
  while (debug.read(2s)) {
  }
  EXPECT_FALSE(debug.read(2s).has_value());

  ASSERT_TRUE(broker.publish("frontend/DEV/data", R"({"uuid":"DEV","data":{"data_1":"new"}})"));
  // The next browser's first snapshot shows the value that came while no one watched.
  std::this_thread::sleep_for(500ms);
  WsClient browser(device("DEV"));
  auto got = browser.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(Json::parse(*got)["data"]["data_1"], "new");
}

TEST_F(BridgeWsTest, SnapshotsOfADeviceReachItsBrowsersOnEveryBroker) {
  // The same broker under two addresses stands for two brokers: two tunnels for DEV.
  WsClient a(device("DEV", broker.address()));
  WsClient b(device("DEV", "127.0.0.1:0" + std::to_string(broker.port())));
  WsClient other(device("OTHER"));
  ASSERT_TRUE(publish_until(a, "DEV", R"({"uuid":"DEV","data":{"data_1":"x"}})",
                            [](const Json& s) { return s["uuid"] == "DEV"; }));
  ASSERT_TRUE(b.read());
  // OTHER has sent nothing, so its browser gets no snapshot, neither DEV's.
  EXPECT_FALSE(other.read(2s).has_value());
}

// Snapshots come at about 3 a second per tunnel. Sixteen addresses of the one broker give DEV
// sixteen tunnels, so that its browsers get about 50 snapshots a second; snapshots of 10 KB and a
// small receive buffer make the TCP buffers of a browser that does not keep up fill soon.
class SlowBrowserTest : public BridgeWsTest {
 protected:
  static constexpr std::size_t kMembers = 100;  // about 10 KB a snapshot

  void SetUp() override {
    BridgeWsTest::SetUp();
    for (int zeros = 0; zeros < 16; ++zeros) {
      servers.push_back("127.0.0.1:" + std::string(zeros, '0') + std::to_string(broker.port()));
    }
    Json data = Json::object();
    for (std::size_t i = 0; i < kMembers; ++i) {
      data["data_" + std::to_string(i)] = std::string(100, 'v');
    }
    message = Json{{"uuid", "DEV"}, {"data", data}}.dump();
  }

  // Browsers that keep up, one per address.
  void open_readers() {
    for (const auto& server : servers) {
      readers.push_back(std::make_unique<WsClient>(device("DEV", server)));
    }
    ASSERT_TRUE(publish_until(*readers[0], "DEV", message,
                              [](const Json& s) { return s["data"].size() == kMembers; }));
  }
  // Reads whatever the keeping-up browsers have been sent; returns how many the first one got.
  // Publishes once a second, so that every tunnel has data to send snapshots of.
  int drain_readers() {
    if (std::chrono::steady_clock::now() >= next_publish) {
      EXPECT_TRUE(broker.publish("frontend/DEV/data", message));
      next_publish = std::chrono::steady_clock::now() + 1s;
    }
    int got = 0;
    for (auto& reader : readers) {
      while (reader->read(0ms)) {
        got += reader == readers[0] ? 1 : 0;
      }
    }
    return got;
  }
  void expect_readers_still_receive() {
    for (auto& reader : readers) {
      EXPECT_FALSE(reader->ended());
      EXPECT_TRUE(reader->read().has_value());
    }
  }
  std::string connected_lines() {
    return std::to_string(
               app.matching_lines(Stream::err, std::regex(".*MQTT client for .* connected.*"))
                   .size()) +
           " tunnels connected";
  }

  std::vector<std::string> servers;
  std::string message;
  std::vector<std::unique_ptr<WsClient>> readers;
  std::chrono::steady_clock::time_point next_publish{};
};

// A browser that never reads is dropped (by its full queue, or by the write deadline when one
// frame cannot be written in time), and the others go on. That a dropped browser still gets its
// queued snapshots and then an empty close frame is shown by the hub's unit tests.
TEST_F(SlowBrowserTest, ABrowserThatNeverReadsIsDroppedTheOthersKeepReceiving) {
  auto slow_options = device("DEV", servers[0]);
  slow_options.receive_buffer = 4096;
  WsClient slow(slow_options);
  open_readers();
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  while (seen < 1000 && std::chrono::steady_clock::now() < deadline) {
    seen += drain_readers();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(seen, 1000) << connected_lines();
  while (slow.read(10s)) {
  }
  EXPECT_TRUE(slow.ended());
  expect_readers_still_receive();
}

TEST_F(BridgeWsTest, DataFlowsAgainAfterTheBrokerRestarts) {
  WsClient browser(device("DEV"));
  ASSERT_TRUE(publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":"before"}})",
                            [](const Json& s) { return s["data"]["data_1"] == "before"; }));
  broker.stop();
  ASSERT_TRUE(app.wait_line(Stream::err,
                            std::regex(".*level=error msg=\"MQTT connection for " +
                                       broker.address() + "@DEV .* lost: .*"),
                            kPatience))
      << app.describe();
  broker.start();
  auto after = publish_until(browser, "DEV", R"({"uuid":"DEV","data":{"data_1":"after"}})",
                             [](const Json& s) { return s["data"]["data_1"] == "after"; });
  EXPECT_TRUE(after) << app.describe();
  EXPECT_FALSE(browser.ended());
}

}  // namespace
}  // namespace lumivar::test
