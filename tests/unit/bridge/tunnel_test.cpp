// MQTT tunnels against a real mosquitto broker: sharing, client options, writes, the reader
// task, reconnection after a broker restart and the retried first connection.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/logger.h"
#include "bridge/mqtt_tunnel.h"
#include "bridge/random_string.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;
using library::DataRule;

constexpr auto kWait = 20s;  // liveness limit only

using ::lumivar::test::eventually;

// Lines of `log` that contain `part`.
// The threads of this process.
std::size_t thread_count() {
  std::size_t threads = 0;
  // Linux keeps one directory entry here for each thread of the process.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  return threads;
}

// Counts lines, not occurrences: a line that holds `part` twice counts once.
std::size_t count(const test::LogCapture& log, const std::string& part) {
  return log.lines_with(part).size();
}

// A mosquitto broker on a fixed loopback port that can be stopped and started again.
class Broker {
 public:
  // Returns only once the broker accepts connections. Passing a port lets a test start a tunnel
  // towards it before the broker exists.
  explicit Broker(std::uint16_t port = test::free_port()) : port_(port) { start(); }

  void start() {
    // Everything is logged to stderr because the tests read client connections and their options
    // back through log().
    std::string config = "listener " + std::to_string(port_) +
                         " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                         "log_dest stderr\nlog_type all\n";
    // Mosquitto started as root switches to an unprivileged user unless the configuration names
    // root.
    if (::geteuid() == 0) {
      config += "user root\n";
    }
    test::write_file(dir_ / "mosquitto.conf", config);
    // Raised before the launch, so that the stderr file named below and the one log() reads carry
    // the same number. Each run gets its own file, and lines of an earlier run cannot satisfy a
    // check on the current one.
    ++runs_;
    child_.emplace(test::SpawnOptions{
        .program = "/usr/sbin/mosquitto",
        .args = {"-c", (dir_ / "mosquitto.conf").string()},
        .work_dir = dir_.path(),
        .env = {},
        .stdout_path = dir_ / "broker.out",
        .stderr_path = dir_ / ("broker-" + std::to_string(runs_) + ".log"),
    });
    // Throws instead of using a gtest assertion, which could not be fatal in a constructor and
    // would not end the calling test from a helper. The broker's own log goes into the message.
    if (!eventually([&] { return test::can_connect("127.0.0.1", port_); })) {
      throw std::runtime_error("mosquitto did not start: " + log());
    }
  }
  // Only the process goes; port and directory stay, so the next start() brings the broker back at
  // the same address.
  void stop() { child_.reset(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // What the current run of the broker has logged.
  std::string log() const {
    // A log that cannot be read counts as empty, so a caller that polls simply tries again.
    try {
      return test::read_file(dir_ / ("broker-" + std::to_string(runs_) + ".log"));
    } catch (const std::runtime_error&) {
      return {};
    }
  }

 private:
  test::TempDir dir_{"lumivar-broker"};
  std::uint16_t port_;
  int runs_ = 0;
  // Declared last and therefore destroyed first: the broker is gone before its working directory
  // is.
  std::optional<test::ChildProcess> child_;
};

// A plain MQTT client playing the device: publishes data, collects commands.
class Device {
 public:
  // The callback is set before connecting and each step is waited for, so once the constructor
  // returns no command can slip past. The random part keeps client ids distinct, since a broker
  // drops an existing client when another connects under the same id.
  Device(const Broker& broker, std::string id)
      : id_(std::move(id)), client_("tcp://" + broker.address(), "device-" + RandomString(8)) {
    client_.set_message_callback([this](mqtt::const_message_ptr message) {
      // Paho calls this on its own thread while the test reads commands(), hence the lock.
      std::lock_guard lock(mutex_);
      commands_.push_back(message->to_string());
    });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client_.subscribe("frontend/" + id_ + "/command", 0)->wait();
  }
  ~Device() {
    // Disconnecting throws if the broker has already gone, and an exception leaving a destructor
    // would end the whole test program.
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  void publish(const std::string& body) {
    // Sent with QoS 0 and not retained: the wait covers the sending only, and a tunnel that has
    // not subscribed yet never gets the message. Tests therefore repeat it until they see its
    // effect.
    client_.publish("frontend/" + id_ + "/data", body.data(), body.size(), 0, false)->wait();
  }
  // Returns a copy made under the lock, so the caller can inspect it while more commands arrive.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  std::string id_;
  mqtt::async_client client_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// Members here outlive the registries, which are locals of the tests. That order matters because
// the rules callback from deps() captures the fixture and is called by the tunnels' readers.
class TunnelTest : public ::testing::Test {
 protected:
  ReaderDeps deps() {
    return ReaderDeps{cache_,
                      [this](std::string_view) -> Result<library::SharedDataRules> {
                        // Every call hands out a fresh copy made under the lock, so a later change
                        // to rules_ cannot alter a set that a reader is using. The device id is
                        // ignored: all devices get the same rules.
                        std::lock_guard lock(rules_mutex_);
                        return std::make_shared<const std::vector<DataRule>>(rules_);
                      },
                      from_device_};
  }
  std::string cached(const std::string& server, const std::string& id) {
    auto members = cache_.Get(server, id);
    return members ? json::to_text(OrderedObject(std::move(*members))).value() : "<none>";
  }
  // Publishes until the cache holds `expected`: the subscription may lag the connection.
  bool publish_until_cached(Device& device, const std::string& server, const std::string& body,
                            const std::string& expected) {
    // Publishes, looks at the cache for up to 200 ms, and publishes again if needed. Repeating is
    // harmless because the same body leads to the same cached members. The cache is always read
    // for the id "DEV".
    return eventually([&] {
      device.publish(body);
      return eventually([&] { return cached(server, "DEV") == expected; }, 200ms);
    });
  }

  test::LogCapture log_;
  DataCacheRegistry cache_;
  MessageQueue from_device_{kDeviceQueueCapacity};
  std::mutex rules_mutex_;
  std::vector<DataRule> rules_;
};

TEST_F(TunnelTest, SharesOneTunnelPerDeviceAndBroker) {
  // Two brokers and one device id: the pair of address and id has to decide which tunnel is used.
  Broker first;
  Broker second;
  MqttTunnelRegistry tunnels(deps());
  auto a = tunnels.startMqtt(first.address(), "DEV");
  auto b = tunnels.startMqtt(first.address(), "DEV");
  auto c = tunnels.startMqtt(second.address(), "DEV");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(tunnels.size(), 2U);
  EXPECT_EQ(tunnels.find(first.address(), "DEV"), a);
  EXPECT_EQ(tunnels.find(second.address(), "DEV"), c);
  EXPECT_EQ(tunnels.find(first.address(), "OTHER"), nullptr);
  EXPECT_EQ(tunnels.size(), 2U);  // lookups never create

  auto ta = tunnels.find_tunnel(first.address(), "DEV");
  auto tc = tunnels.find_tunnel(second.address(), "DEV");
  // The random middle part gives each tunnel its own client id, even for the same device.
  EXPECT_NE(ta->client_id(), tc->client_id());
  EXPECT_TRUE(std::regex_match(ta->client_id(), std::regex("DEV-[A-Za-z0-9_-]{8}-frontend")));
  ASSERT_TRUE(eventually([&] { return ta->connected() && tc->connected(); }));

  // One connection each, with the tunnel's options: MQTT 3.1.1 (p2), clean session, keep-alive
  // 30 s, the device id as user name.
  const std::string options = " (p2, c1, k30, u'DEV').";
  // The broker is another process writing to a file, so its log line may come later than the
  // tunnel's connected state.
  ASSERT_TRUE(eventually([&] { return first.log().find(ta->client_id()) != std::string::npos; }));
  EXPECT_NE(first.log().find("as " + ta->client_id() + options), std::string::npos) << first.log();
  EXPECT_NE(second.log().find("as " + tc->client_id() + options), std::string::npos)
      << second.log();
  const std::string log = first.log();
  const std::regex new_client("New client connected");
  // startMqtt was called twice for this broker, yet one client may have connected. The probe in
  // Broker::start() does not count, since it opens a bare TCP connection and never becomes an MQTT
  // client.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), new_client),
                          std::sregex_iterator()),
            1);
  EXPECT_EQ(count(log_, "msg=\"MQTT client for " + first.address() + "@DEV connected\""), 1U)
      << log_.text();
}

TEST_F(TunnelTest, WriteBeforeAnyConnectionFails) {
  const std::uint16_t nothing_there = test::free_port();
  MqttTunnelRegistry tunnels(deps());
  const std::string server = "127.0.0.1:" + std::to_string(nothing_there);
  // Returns a tunnel although nothing listens on the port: the connection is made in the
  // background, and callers must expect writes to fail until it stands.
  auto tunnel = tunnels.startMqtt(server, "DEV-1");
  Status status = tunnel->WriteMessage("{}");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "MQTT client to frontend/DEV-1 is not connected");
  // A failed write does not remove the tunnel, and asking again yields the same one.
  EXPECT_EQ(tunnels.startMqtt(server, "DEV-1"), tunnel);
  EXPECT_EQ(tunnels.size(), 1U);
  // Counted as dropped; the tunnel has never been connected.
  const TunnelStatus health = tunnel->status();
  EXPECT_EQ(health.frames_dropped, 1U);
  EXPECT_EQ(health.frames_published, 0U);
  EXPECT_FALSE(health.connected);
  // The state has a time from the start, even though no connection ever changed it.
  EXPECT_GT(health.state_changed_ms, 0);
}

TEST_F(TunnelTest, WritePublishesTheBodyUnchangedOnTheCommandTopic) {
  Broker broker;
  Device device(broker, "DEV");
  MqttTunnelRegistry tunnels(deps());
  auto tunnel = tunnels.startMqtt(broker.address(), "DEV");
  // Writes before the connection stands are refused, not kept for later, so the test has to wait
  // here.
  ASSERT_TRUE(
      eventually([&] { return tunnels.find_tunnel(broker.address(), "DEV")->connected(); }));
  // The second body holds a zero byte and a byte that is not valid UTF-8. Its length of 6 is given
  // explicitly, as the text would otherwise end at the zero byte. The empty body must arrive as a
  // message too.
  const std::string bodies[] = {R"({"data":{"data_2000":"3"}})", std::string("\x00\xff raw", 6),
                                ""};
  for (const std::string& body : bodies) {
    Status status = tunnel->WriteMessage(body);
    ASSERT_TRUE(status) << status.error();
  }
  // A successful write does not mean that the device has the message yet, so wait for all three
  // before comparing them in order.
  ASSERT_TRUE(eventually([&] { return device.commands().size() == 3; }));
  EXPECT_EQ(device.commands(), std::vector<std::string>(std::begin(bodies), std::end(bodies)));
  const TunnelStatus health = tunnel->status();
  EXPECT_EQ(health.frames_published, 3U);
  EXPECT_EQ(health.frames_dropped, 0U);
  EXPECT_TRUE(health.connected);
}

TEST_F(TunnelTest, DeviceDataIsFormattedCachedAndSnapshotted) {
  {
    // The rules are in place before the tunnel exists, so even the first message is formatted by
    // them.
    std::lock_guard lock(rules_mutex_);
    DataRule number;
    number.Key = "data_1";
    number.Rule = "number";
    number.Decimal = 2;
    rules_ = {number};
  }
  Broker broker;
  Device device(broker, "DEV");
  MqttTunnelRegistry tunnels(deps());
  auto tunnel = tunnels.startMqtt(broker.address(), "DEV");
  // The rule turns 3.14159 into the text "3.14" with its two decimals. data_2 has no rule and is
  // left out; with no rules at all, as in other tests, members are cached as they came.
  ASSERT_TRUE(publish_until_cached(device, broker.address(),
                                   R"({"uuid":"DEV","data":{"data_1":3.14159,"data_2":1}})",
                                   R"({"data_1":"3.14"})"));
  EXPECT_EQ(from_device_.size(), 0U);  // no browser attached

  ASSERT_EQ(tunnels.attach(broker.address(), "DEV"), tunnel);  // as a browser does
  // The device publishes nothing after the attach, so the snapshot is built from the cached
  // members rather than set off by a new message.
  auto message = from_device_.pop_for(kWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->ID, "DEV");
  EXPECT_EQ(message->Destination, broker.address());
  // The time is in milliseconds since the epoch, which has 13 digits; the rest of the payload must
  // match exactly.
  EXPECT_TRUE(std::regex_match(message->Payload,
                               std::regex(R"(\{"action":"data","uuid":"DEV","time":\d{13},)"
                                          R"("data":\{"data_1":"3.14"\}\})")))
      << message->Payload;

  // Detached again: snapshots stop, the cache keeps updating.
  tunnel->activeWs().fetch_sub(1);
  device.publish(R"({"uuid":"DEV","data":{"data_1":2}})");
  // The new value shows that the reader still takes messages with no browser attached.
  ASSERT_TRUE(
      eventually([&] { return cached(broker.address(), "DEV") == R"({"data_1":"2.00"})"; }));
  // Snapshots queued before the detach may still be here. Remove them first, so that anything
  // popped in the following second would be a new one.
  while (from_device_.try_pop()) {
  }
  EXPECT_FALSE(from_device_.pop_for(1s));
}

TEST_F(TunnelTest, MessagesOnAnotherTopicThanTheDataTopicAreLoggedAndDropped) {
  // The registry takes any id; with "+" the subscription "frontend/+/data" matches DEV's data
  // topic too, which is not the tunnel's own "frontend/+/data".
  Broker broker;
  Device device(broker, "DEV");
  MqttTunnelRegistry tunnels(deps());
  auto tunnel = tunnels.startMqtt(broker.address(), "+");
  ASSERT_TRUE(eventually([&] { return tunnels.find_tunnel(broker.address(), "+")->connected(); }));
  const std::string body = R"({"uuid":"DEV","data":{"data_1":1}})";
  // The body contains quotes, so the expected text goes through the same quoting as a log field.
  const std::string line =
      "level=error msg=" +
      log::quoted("Received message " + body + " on topic from " + broker.address() + "@+");
  // The subscription may lag the connection: publish until the first message arrives.
  ASSERT_TRUE(eventually([&] {
    device.publish(body);
    return eventually([&] { return count(log_, line) > 0; }, 200ms);
  })) << log_.text();
  // The topic is checked before anything is counted or queued, so a foreign message is neither
  // received nor rejected in the counters.
  const TunnelStatus health = tunnel->status();
  EXPECT_EQ(health.messages_received, 0U);
  EXPECT_EQ(health.messages_rejected, 0U);
  EXPECT_EQ(health.reader_queue, 0U);
  EXPECT_EQ(cached(broker.address(), "DEV"), "<none>");
  EXPECT_EQ(cached(broker.address(), "+"), "<none>");
}

TEST_F(TunnelTest, ReconnectsAfterABrokerRestartWithOneReaderTask) {
  Broker broker;
  MqttTunnelRegistry tunnels(deps());
  tunnels.startMqtt(broker.address(), "DEV");
  auto tunnel = tunnels.find_tunnel(broker.address(), "DEV");
  {
    // The device lives in its own block, so that it has disconnected before the threads are
    // counted and the broker is stopped.
    Device device(broker, "DEV");
    ASSERT_TRUE(publish_until_cached(device, broker.address(),
                                     R"({"uuid":"DEV","data":{"data_1":1}})", R"({"data_1":1})"));
  }
  const std::string connected = "msg=\"MQTT client for " + broker.address() + "@DEV connected\"";
  EXPECT_EQ(count(log_, connected), 1U);
  // Taken with the tunnel connected and its reader at work, so the threads both need are part of
  // the baseline.
  const std::size_t threads = thread_count();

  // Ends before the cause of the loss, whose wording is left open.
  const std::string lost = "level=error msg=\"MQTT connection for " + broker.address() +
                           "@DEV (username: DEV, client id: " + tunnel->client_id() + ") lost: ";
  for (std::size_t restart = 1; restart <= 3; ++restart) {
    broker.stop();
    // Exactly one line for each loss: a second one for the same stop would make the count
    // overshoot.
    ASSERT_TRUE(eventually([&] { return count(log_, lost) == restart; })) << log_.text();
    // With the loss logged, a write must fail instead of waiting for the broker to return.
    EXPECT_FALSE(tunnel->WriteMessage("x"));
    broker.start();

    // The first connection logged one line and each restart adds one, so the first round waits for
    // 2 and the last for 4.
    ASSERT_TRUE(eventually([&] { return count(log_, connected) == restart + 1; })) << log_.text();
    {
      Device device(broker, "DEV");
      // The value changes with every round, from 2 to 4. The cache still holds the previous one,
      // which would otherwise pass for a message delivered after the restart.
      const std::string value = std::to_string(restart + 1);
      ASSERT_TRUE(publish_until_cached(device, broker.address(),
                                       R"({"uuid":"DEV","data":{"data_1":)" + value + "}}",
                                       R"({"data_1":)" + value + "}"));
    }
    EXPECT_TRUE(tunnel->WriteMessage("after"));
    // The reader launched for the first connection carries on through all the restarts; a second
    // one would take messages from the same tunnel beside it.
    EXPECT_EQ(tunnel->reader_launches(), 1U);
    EXPECT_TRUE(tunnel->reading());
  }
  // Restarts leave no threads behind.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads; }))
      << thread_count() << " threads, " << threads << " before the restarts";
}

TEST_F(TunnelTest, FirstConnectionIsRetriedUntilTheBrokerIsThere) {
  // Checks the default, since the test itself shortens the pause between attempts to 200 ms.
  EXPECT_EQ(TunnelOptions{}.first_connect_retry, 5s);
  const std::uint16_t port = test::free_port();
  MqttTunnelRegistry tunnels(deps(), TunnelOptions{.first_connect_retry = 200ms});
  tunnels.startMqtt("127.0.0.1:" + std::to_string(port), "DEV");
  auto tunnel = tunnels.find_tunnel("127.0.0.1:" + std::to_string(port), "DEV");
  std::this_thread::sleep_for(500ms);  // a few failed attempts
  EXPECT_FALSE(tunnel->connected());
  // The reader starts with the first connection, not with the tunnel.
  EXPECT_FALSE(tunnel->reading());
  EXPECT_EQ(log_.text(), "");  // failed first attempts are silent

  // The broker appears on the port the tunnel has been trying all along, and nobody calls the
  // tunnel to make it connect.
  Broker broker(port);
  ASSERT_TRUE(eventually([&] { return tunnel->connected(); }));
  Device device(broker, "DEV");
  ASSERT_TRUE(publish_until_cached(device, broker.address(),
                                   R"({"uuid":"DEV","data":{"data_1":1}})", R"({"data_1":1})"));
  EXPECT_EQ(tunnel->reader_launches(), 1U);
}

// Publishes each line of `lines` as one message on the device's data topic from a separate
// process. In this process Paho serves every client on one thread, which a held-up delivery
// blocks; a publisher living here could then wait behind the very delivery it is feeding.
test::ExitStatus publish_from_outside(const Broker& broker, const std::string& id,
                                      const std::string& lines) {
  test::TempDir dir("lumivar-publisher");
  test::write_file(dir / "lines", lines);
  // With -l mosquitto_pub sends each line of its input as one message. "exec" replaces the shell,
  // so the child process waited for or stopped below is mosquitto_pub itself.
  test::ChildProcess publisher(test::SpawnOptions{
      .program = "/bin/sh",
      .args = {"-c", "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p " +
                         std::to_string(broker.port()) + " -t frontend/" + id +
                         "/data -q 0 -l < '" + (dir / "lines").string() + "'"},
      .work_dir = {},
      .env = {},
      .stdout_path = {},
      .stderr_path = dir / "publisher.log",
  });
  // If the publisher is still running after the limit it is stopped, and that status goes to the
  // caller, who compares it with a clean exit.
  auto status = publisher.wait_for(kWait);
  return status ? *status : publisher.stop();
}

TEST_F(TunnelTest, AFullReaderQueueDropsItsOldestAndHoldsUpNoOtherTunnel) {
  // The rules source of DEV stalls until released, so DEV's reader stops taking messages and its
  // queue fills up. Delivery goes on: DEV loses its oldest messages, OTHER loses nothing.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // Set when the reader has entered the rules source, which means that it has taken a message off
  // the queue and will take no more.
  std::atomic<bool> stalling{false};
  // Used instead of deps() so that only DEV waits at the gate. The callback captures the gate by
  // reference, so the gate is declared before the registry and outlives it.
  ReaderDeps stalled{cache_,
                     [&](std::string_view id) -> Result<library::SharedDataRules> {
                       if (id == "DEV") {
                         stalling = true;
                         std::unique_lock lock(gate_mutex);
                         gate.wait(lock, [&] { return open; });
                       }
                       return std::make_shared<const std::vector<DataRule>>();
                     },
                     from_device_};
  Broker broker;
  MqttTunnelRegistry tunnels(stalled);
  auto tunnel = tunnels.startMqtt(broker.address(), "DEV");
  auto other = tunnels.startMqtt(broker.address(), "OTHER");
  ASSERT_TRUE(
      eventually([&] { return tunnels.find_tunnel(broker.address(), "DEV")->connected(); }));
  // The subscription may lag the connection: repeat a first message until the reader holds it.
  ASSERT_TRUE(eventually([&] {
    // This message carries data_0, a key that the numbered messages below do not use.
    EXPECT_EQ(publish_from_outside(broker, "DEV", "{\"uuid\":\"DEV\",\"data\":{\"data_0\":1}}\n"),
              test::ExitStatus::exited(0));
    return eventually([&] { return stalling.load(); }, 200ms);
  }));
  constexpr int kOverflow = 300;
  // The reader holds data_0 outside the queue, so the queue has its whole capacity for these
  // messages and exactly kOverflow of them push out older ones.
  constexpr int kMessages = kReaderQueueCapacity + kOverflow;
  std::string lines;
  for (int i = 1; i <= kMessages; ++i) {
    // Each message sets a member of its own, so the cache shows in the end which messages got
    // through.
    lines += R"({"uuid":"DEV","data":{"data_)" + std::to_string(i) + R"(":1}})" + "\n";
  }
  ASSERT_EQ(publish_from_outside(broker, "DEV", lines), test::ExitStatus::exited(0));
  EXPECT_TRUE(eventually([&] { return tunnel->status().messages_dropped == kOverflow; }))
      << tunnel->status().messages_dropped << " dropped";
  EXPECT_EQ(tunnel->status().reader_queue, kReaderQueueCapacity);
  // One line covers the whole burst of 300 drops.
  EXPECT_EQ(count(log_, "is full: dropping its oldest messages"), 1U) << log_.text();

  // Meanwhile another tunnel's messages are delivered and processed.
  EXPECT_TRUE(eventually([&] {
    // DEV's reader is still blocked at this point, so OTHER's value can only arrive if the two
    // tunnels do not wait for each other.
    EXPECT_EQ(publish_from_outside(broker, "OTHER",
                                   R"({"uuid":"OTHER","data":{"data_1":7}})"
                                   "\n"),
              test::ExitStatus::exited(0));
    return eventually([&] { return cached(broker.address(), "OTHER") == R"({"data_1":7})"; },
                      200ms);
  }));

  {
    // The flag changes under the mutex: otherwise the reader could test it, miss the notification
    // and then sleep for good.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // The newest messages are all there; the oldest went.
  EXPECT_TRUE(eventually([&] {
    auto members = cache_.Get(broker.address(), "DEV");
    // The extra member is data_0, which the reader was holding; the others are the messages still
    // queued.
    return members && members->size() == kReaderQueueCapacity + 1;
  }));
  const std::string members = cached(broker.address(), "DEV");
  // The quotes around the key keep data_300 from matching a longer number. Messages 1 to 300 were
  // dropped, so 301 is the oldest one left.
  EXPECT_EQ(members.find("\"data_300\""), std::string::npos);
  EXPECT_NE(members.find("\"data_301\""), std::string::npos);
  EXPECT_NE(members.find("\"data_" + std::to_string(kMessages) + "\""), std::string::npos);
}

TEST_F(TunnelTest, ATunnelWithoutBrowsersIsRemovedAfterTheIdleTime) {
  Broker broker;
  MqttTunnelRegistry tunnels(deps(), TunnelOptions{.idle_timeout = 300ms});
  // attach() already counts the caller as a browser, so there is no moment at which the new tunnel
  // looks idle.
  auto attached = tunnels.attach(broker.address(), "DEV");
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->activeWs().load(), 1U);
  // Held past the removal, so the test can still ask the old tunnel whether it was stopped.
  auto first = tunnels.find_tunnel(broker.address(), "DEV");
  ASSERT_TRUE(eventually([&] { return first->connected(); }));
  std::this_thread::sleep_for(900ms);  // three idle times: a browser keeps it
  EXPECT_EQ(tunnels.size(), 1U);

  const std::size_t threads = thread_count();
  // Whoever attached has to lower the count itself; letting go of the pointer does not do it.
  attached->activeWs().fetch_sub(1);  // the browser leaves
  attached.reset();
  ASSERT_TRUE(eventually([&] { return tunnels.size() == 0; }));
  // The sweep forgets the tunnel first, then stops it and logs: wait for the line.
  const std::string closed = "MQTT tunnel for " + broker.address() + "@DEV closed: no browser";
  EXPECT_TRUE(eventually([&] { return count(log_, closed) > 0; })) << log_.text();
  EXPECT_EQ(count(log_, closed), 1U) << log_.text();
  EXPECT_FALSE(first->connected());  // stopped, not only forgotten

  // The next browser makes a new tunnel; none of this starts a thread.
  auto again = tunnels.attach(broker.address(), "DEV");
  ASSERT_TRUE(again);
  EXPECT_NE(tunnels.find_tunnel(broker.address(), "DEV"), first);
  // Lets go of the test's last hold on the old tunnel before the threads are counted.
  first.reset();
  EXPECT_LE(thread_count(), threads);
}

TEST_F(TunnelTest, AttachStopsAtTheTunnelLimitStartMqttDoesNot) {
  Broker broker;
  // The limit counts pairs of broker and device, not browsers: A and B fill it.
  MqttTunnelRegistry tunnels(deps(), TunnelOptions{.tunnel_limit = 2});
  ASSERT_TRUE(tunnels.attach(broker.address(), "A"));
  ASSERT_TRUE(tunnels.attach(broker.address(), "B"));
  EXPECT_FALSE(tunnels.has_room(broker.address(), "C"));
  EXPECT_EQ(tunnels.attach(broker.address(), "C"), nullptr);
  EXPECT_TRUE(tunnels.has_room(broker.address(), "A"));  // registered pairs still attach
  // A second browser shares A's tunnel, so the count rises to 2 and no place is used up.
  auto a = tunnels.attach(broker.address(), "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->activeWs().load(), 2U);
  // startMqtt goes past the limit, which leaves three tunnels where two are allowed for attach().
  EXPECT_TRUE(tunnels.startMqtt(broker.address(), "C"));
  EXPECT_EQ(tunnels.size(), 3U);
}

}  // namespace
}  // namespace lumivar::bridge
