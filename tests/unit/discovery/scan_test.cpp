// Multicast scans with real datagrams. These tests open sockets on the discovery group and must
// run in a private network namespace (scripts/isolated); elsewhere they skip.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "discovery/discoverer.h"
#include "discovery/table.h"
#include "json/binding.h"
#include "support/log_capture.h"
#include "unit/discovery/multicast_peer.h"

namespace lumivar::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MulticastListener;
using test::MulticastPeer;

// Short scans so that pauses and restarts happen within a test.
const Discoverer::Timing kFast{.send_interval = 50ms, .scan_length = 1s, .pause = 50ms};
// Liveness limit of every wait; never a measure of speed.
constexpr auto kPatience = 20s;

// Calls `step` until `done` holds or the patience runs out.
template <typename Step, typename Done>
bool keep_until(Step step, Done done) {
  const auto deadline = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    step();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

template <typename Done>
bool eventually(Done done) {
  return keep_until([] {}, done);
}

// A copy, never a pointer: the lists come from the table by value and die with the expression.
std::optional<Info> find(const std::vector<Info>& list, const std::string& address) {
  for (const auto& info : list) {
    if (info.Address == address) {
      return info;
    }
  }
  return std::nullopt;
}

std::string forwarder_payload(const std::string& hmi_port, const std::string& name = "F") {
  return R"({"role":"forwarder","friendly_name":")" + name + R"(","hmi_port":")" + hmi_port +
         R"(","mqtt_port":"1883"})";
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::network_is_private()) {
      GTEST_SKIP() << "sends multicast: run under scripts/isolated";
    }
  }
};

TEST_F(ScanTest, OwnAnnouncementGoesOutWithTtl2AndIsListedUnderHmi) {
  DiscoveryTable table;
  MulticastListener listener;
  Discoverer discoverer(table, kFast);
  discoverer.start("v9.9.9", "2024-12-24T08:11:08Z");

  std::optional<test::Datagram> own;
  ASSERT_TRUE(eventually([&] {
    own = listener.receive(100ms);
    return own && own->sender_port == kGroupPort;
  })) << "no announcement arrived";
  EXPECT_EQ(own->sender, "127.0.0.1");
  EXPECT_EQ(own->ttl, kMulticastTtl);

  const Info sent = decode_announcement(own->payload);
  EXPECT_EQ(sent.Role, "hmi");
  EXPECT_EQ(sent.Version, "v9.9.9");
  EXPECT_EQ(sent.BuildDate, "2024-12-24T08:11:08Z");
  EXPECT_EQ(sent.Platform, platform_name());
  EXPECT_EQ(sent.Arch, arch_name());
  EXPECT_EQ(sent.Runtime, runtime_name());
  EXPECT_FALSE(sent.StartedOn.is_zero());
  EXPECT_TRUE(sent.LastSeen.is_zero());
  // Compact, in record order, without "address", "vnodes" or a trailing newline.
  EXPECT_EQ(own->payload, announcement_payload(sent));

  ASSERT_TRUE(eventually([&] { return find(table.peers("hmi"), "127.0.0.1").has_value(); }));
  Info listed = *find(table.peers("hmi"), "127.0.0.1");
  EXPECT_FALSE(listed.LastSeen.is_zero());
  listed.Address.clear();
  listed.LastSeen = json::DateTime();
  EXPECT_EQ(listed, sent);
}

TEST_F(ScanTest, AnnouncementIsTheSameInEveryScan) {
  DiscoveryTable table;
  MulticastListener listener;
  // Scans of a few sends each, so that several scans pass quickly.
  Discoverer discoverer(table, {.send_interval = 20ms, .scan_length = 60ms, .pause = 20ms});
  discoverer.start("v1", "d1");
  std::vector<std::string> payloads;
  ASSERT_TRUE(eventually([&] {
    if (auto d = listener.receive(100ms); d && d->sender_port == kGroupPort) {
      payloads.push_back(d->payload);
    }
    return payloads.size() >= 12;  // more than one scan's worth
  }));
  for (const auto& p : payloads) {
    EXPECT_EQ(p, payloads.front());
  }
}

TEST_F(ScanTest, ForwarderAppearsThenExpiresAfterItGoesSilent) {
  DiscoveryTable table(300ms, 50ms);
  Discoverer discoverer(table, kFast);
  discoverer.start("", "");
  MulticastPeer forwarder("127.0.0.2");

  ASSERT_TRUE(keep_until([&] { forwarder.send(forwarder_payload("8195", "Line 2")); },
                         [&] { return find(table.peers("forwarder"), "127.0.0.2").has_value(); }));
  const Info seen = *find(table.peers("forwarder"), "127.0.0.2");
  EXPECT_EQ(seen.FriendlyName, "Line 2");
  EXPECT_EQ(seen.HMIPort, "8195");
  EXPECT_EQ(seen.MQTTPort, "1883");
  EXPECT_FALSE(seen.NoExpiry);
  EXPECT_FALSE(seen.LastSeen.is_zero());

  ASSERT_TRUE(eventually([&] { return !find(table.peers("forwarder"), "127.0.0.2").has_value(); }))
      << "the silent forwarder was never dropped";
  EXPECT_EQ(table.peers("forwarder"), std::vector<Info>{builtin_forwarder()});
}

TEST_F(ScanTest, LaterAnnouncementFromTheSameAddressReplacesTheEntry) {
  DiscoveryTable table;
  Discoverer discoverer(table, kFast);
  discoverer.start("", "");
  // 127.0.0.1 is also the built-in forwarder's address: it is replaced like any other.
  MulticastPeer local("127.0.0.1");
  for (const std::string port : {"9000", "9001"}) {
    ASSERT_TRUE(keep_until([&] { local.send(forwarder_payload(port)); },
                           [&] {
                             const auto f = find(table.peers("forwarder"), "127.0.0.1");
                             return f.has_value() && f->HMIPort == port;
                           }))
        << port;
    const auto list = table.peers("forwarder");
    ASSERT_EQ(list.size(), 1u) << port;
    EXPECT_FALSE(list[0].NoExpiry);
    EXPECT_EQ(list[0].MQTTPort, "1883");
  }
}

TEST_F(ScanTest, AnnouncementsFrom172Dot29AreNeverEntered) {
  if (!test::add_loopback_address("172.29.0.9")) {
    GTEST_SKIP() << "cannot give loopback a 172.29 address here";
  }
  DiscoveryTable table;
  Discoverer discoverer(table, kFast);
  discoverer.start("", "");
  MulticastListener listener;
  MulticastPeer filtered("172.29.0.9");
  MulticastPeer marker("127.0.0.5");

  // Each round sends the filtered datagram first; several marker rounds received mean that
  // filtered datagrams were received before them.
  int round = 0;
  bool filtered_on_the_wire = false;
  ASSERT_TRUE(keep_until(
      [&] {
        ++round;
        filtered.send(forwarder_payload("1", "filtered"));
        marker.send(R"({"role":"hmi","friendly_name":")" + std::to_string(round) + R"("})");
        while (auto d = listener.receive(0ms)) {
          filtered_on_the_wire = filtered_on_the_wire || d->sender == "172.29.0.9";
        }
      },
      [&] {
        const auto m = find(table.peers("hmi"), "127.0.0.5");
        return m.has_value() && std::stoi(m->FriendlyName) >= 5;
      }));
  EXPECT_TRUE(filtered_on_the_wire);
  for (const auto& [role, list] : table.Discovered()) {
    EXPECT_FALSE(find(list, "172.29.0.9").has_value()) << role;
  }
}

using test::LogCapture;

TEST_F(ScanTest, FailedScansAreLoggedAndRetried) {
  // A socket holding the group's port without sharing it makes every scan fail to start.
  auto blocker = std::make_unique<test::UniqueFd>(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr = test::detail::ipv4(test::kDiscoveryGroup);
  group.sin_port = htons(kGroupPort);
  ASSERT_EQ(::bind(blocker->get(), reinterpret_cast<const sockaddr*>(&group), sizeof group), 0);

  LogCapture log;
  DiscoveryTable table;
  Discoverer discoverer(table, kFast);
  discoverer.start("", "");
  const std::string line =
      R"(level=error msg="Error trying to discover peers: listen udp4 239.255.255.250:9999: bind: )";
  ASSERT_TRUE(eventually([&] { return log.count(line) >= 2; })) << "expected repeated error lines";

  blocker.reset();
  ASSERT_TRUE(eventually([&] { return find(table.peers("hmi"), "127.0.0.1").has_value(); }))
      << "discovery did not recover";
}

TEST_F(ScanTest, NamedInterfacesLimitTheScanAndNoneMatchingIsLogged) {
  {
    DiscoveryTable table;
    Discoverer discoverer(table, kFast, {"lo"});
    discoverer.start("", "");
    ASSERT_TRUE(eventually([&] { return find(table.peers("hmi"), "127.0.0.1").has_value(); }))
        << "no announcement through the named loopback";
  }
  LogCapture log;
  DiscoveryTable table;
  MulticastListener listener;
  Discoverer discoverer(table, kFast, {"eth9", "wlan9"});
  discoverer.start("", "");
  const std::string line =
      R"(msg="Error trying to discover peers: no multicast interface found among LUMIVAR_DISCOVERY_INTERFACES=eth9,wlan9")";
  ASSERT_TRUE(eventually([&] { return log.count(line) >= 2; })) << "expected repeated error lines";
  // Nothing went out through the loopback that was not named.
  while (auto d = listener.receive(0ms)) {
    EXPECT_NE(d->sender_port, kGroupPort) << d->payload;
  }
}

}  // namespace
}  // namespace lumivar::discovery
