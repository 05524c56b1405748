// The device writer task and the login notification.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_writer.h"
#include "fake_tunnel.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using testing::FakeRegistry;

using ::lumivar::test::eventually;

class FixedPeers : public VorlanPeers {
 public:
  explicit FixedPeers(std::vector<NotifyPeer> peers) : peers_(std::move(peers)) {}
  std::vector<NotifyPeer> vorlanPeers() const override { return peers_; }

 private:
  std::vector<NotifyPeer> peers_;
};

TEST(DeviceWriter, PublishesInQueueOrderOnTheTunnelOfIdAndBroker) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  auto dev = registry.get_or_add("DEV", "127.0.0.1:1883");
  auto dev_other_broker = registry.get_or_add("DEV", "127.0.0.1:1884");
  DeviceWriter writer(queue, registry);
  writer.start();
  queue.push({"DEV", "127.0.0.1:1883", "one"});
  queue.push({"DEV", "127.0.0.1:1884", "elsewhere"});
  queue.push({"DEV", "127.0.0.1:1883", std::string("t\0wo", 4)});
  ASSERT_TRUE(eventually([&] { return dev->written().size() == 2; }));
  EXPECT_EQ(dev->written(), (std::vector<std::string>{"one", std::string("t\0wo", 4)}));
  EXPECT_EQ(dev_other_broker->written(), std::vector<std::string>{"elsewhere"});
}

TEST(DeviceWriter, WithoutATunnelTheMessageIsDroppedSilently) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  DeviceWriter writer(queue, registry);
  LogCapture log;
  writer.write({"DEV", "127.0.0.1:1883", "body"});
  EXPECT_EQ(registry.size(), 0u);  // looked up, never created
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(writer.frames_without_tunnel(), 1u);  // but counted
}

TEST(DeviceWriter, FailuresAreLoggedWithIdAndServerAndTheTaskGoesOn) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  auto dev = registry.get_or_add("DEV", "broker:1883");
  dev->fail_with("MQTT client to frontend/DEV is not connected");
  DeviceWriter writer(queue, registry);
  LogCapture log;
  writer.start();
  queue.push({"DEV", "broker:1883", "lost"});
  ASSERT_TRUE(eventually([&] { return !log.lines_with("failed to write").empty(); }));
  auto lines = log.lines_with("failed to write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"failed to write to MQTT: MQTT client to "
                          "frontend/DEV is not connected\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" id=DEV"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" server=\"broker:1883\""), std::string::npos) << lines[0];

  dev->fail_with("");
  queue.push({"DEV", "broker:1883", "next"});
  ASSERT_TRUE(eventually([&] { return dev->written().size() == 1; }));
  EXPECT_EQ(dev->written()[0], "next");
}

struct BodyCase {
  const char* name;
  std::vector<NotifyPeer> peers;
  std::uint64_t level;
  std::string body;
};

class NotificationBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NotificationBodyTest, NamesTheLevelAndTheVirtualNode) {
  EXPECT_EQ(NotificationBody(GetParam().peers, "DEV", GetParam().level), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationBodyTest,
    ::testing::Values(
        BodyCase{"NoPeers", {}, 5, R"({"action":"update","uuid":"DEV","data":{"data_2000":5}})"},
        BodyCase{"Logout", {}, 0, R"({"action":"update","uuid":"DEV","data":{"data_2000":0}})"},
        BodyCase{
            "NodeFound",
            {{"root-1", {{"n1", "OTHER"}, {"n2", "DEV"}, {"n3", "DEV"}}}},
            99,
            R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n2","vnode_root":"root-1","data_2000":99}})"},
        BodyCase{
            "FirstPeerWins",
            {{"root-0", {{"x", "dev"}}}, {"root-1", {{"n1", "DEV"}}}, {"root-2", {{"n9", "DEV"}}}},
            1,
            R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n1","vnode_root":"root-1","data_2000":1}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotifyDevice, QueuesTheBodyForTheDeviceAndBroker) {
  MessageQueue queue(kDeviceQueueCapacity);
  FixedPeers peers({{"root-1", {{"n1", "DEV"}}}});
  LogCapture log;
  notifyDevice(queue, peers, "DEV", "10.0.0.2:1883", 7);
  auto message = queue.try_pop();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->ID, "DEV");
  EXPECT_EQ(message->Destination, "10.0.0.2:1883");
  const std::string body =
      R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n1","vnode_root":"root-1","data_2000":7}})";
  EXPECT_EQ(message->Payload, body);
  auto lines = log.lines_with("level=debug");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("notifying device DEV@10.0.0.2:1883: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace lumivar::bridge
