// The table of discovered peers: entries per role and address, expiry, the receive handler's
// filter, and the lookups for device notification.
#include "discovery/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discoverer.h"
#include "discovery/vorlan_peers.h"
#include "support/eventually.h"

namespace lumivar::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = DiscoveryTable::Clock;

// Sets just the fields the tests care about. LastSeen stays at its default because the table
// stamps it on update.
Info peer(std::string role, std::string address, std::string name = "") {
  Info info;
  info.Role = std::move(role);
  info.Address = std::move(address);
  info.FriendlyName = std::move(name);
  return info;
}

// Keeps the list's order, so one comparison checks both which addresses are present and where they
// stand.
std::vector<std::string> addresses(const std::vector<Info>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& i : list) {
    out.push_back(i.Address);
  }
  return out;
}

using ::lumivar::test::eventually;

TEST(TableTest, StartsWithTheBuiltinForwarderOnly) {
  DiscoveryTable table;
  const Peers peers = table.Discovered();
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_EQ(peers.count("forwarder"), 1u);
  ASSERT_EQ(peers.at("forwarder").size(), 1u);
  EXPECT_EQ(peers.at("forwarder")[0], builtin_forwarder());
}

TEST(TableTest, OneEntryPerRoleAndAddressInFirstSeenOrder) {
  DiscoveryTable table;
  table.update(peer("hmi", "10.0.0.2", "first"));
  table.update(peer("hmi", "10.0.0.1"));
  table.update(peer("vorlan", "10.0.0.2"));  // same address, other role: its own entry
  table.update(peer("hmi", "10.0.0.2", "second"));

  const Peers peers = table.Discovered();
  EXPECT_EQ(addresses(peers.at("hmi")), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(peers.at("hmi")[0].FriendlyName, "second");
  EXPECT_EQ(addresses(peers.at("vorlan")), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(peers.at("forwarder").size(), 1u);
}

TEST(TableTest, ReplacementIsWholeAndStampsLastSeenWithLocalTime) {
  DiscoveryTable table;
  Info first = peer("forwarder", "10.0.0.9", "old");
  first.HMIPort = "1";
  // The first announcement fills fields that the second leaves empty. A table that merged field by
  // field would still show "old", port "1" and the node afterwards.
  first.VNodes = {{"n", "N", "s"}};
  table.update(first);

  Info second = peer("forwarder", "10.0.0.9");
  second.MQTTPort = "2";
  second.LastSeen = json::DateTime::from_unix(0);  // whatever the peer said is overwritten
  // Readings on both sides of the update bracket the stamp. The checks below include the bounds,
  // since all three readings can fall in the same millisecond.
  const auto before = json::DateTime::now();
  table.update(second);
  const auto after = json::DateTime::now();

  const auto list = table.peers("forwarder");
  ASSERT_EQ(list.size(), 2u);
  const Info& got = list[1];
  EXPECT_EQ(got.FriendlyName, "");
  EXPECT_EQ(got.HMIPort, "");
  EXPECT_TRUE(got.VNodes.empty());
  EXPECT_EQ(got.MQTTPort, "2");
  EXPECT_GE(got.LastSeen.unix_millis(), before.unix_millis());
  EXPECT_LE(got.LastSeen.unix_millis(), after.unix_millis());
  // The offset is looked up for the second of the stamp itself, because a zone's local offset can
  // differ between times of the year.
  EXPECT_EQ(got.LastSeen.offset_seconds(),
            json::DateTime::local_offset_at(got.LastSeen.unix_seconds()));
}

TEST(TableTest, ExpiryDropsEntriesOlderThanTheMaximumAgeAndKeepsRoles) {
  struct Case {
    std::chrono::milliseconds age;
    bool kept;
  };
  // The limit itself is still inside: an age of exactly 30'000 ms is kept and 30'001 ms is
  // dropped.
  const std::vector<Case> cases = {
      {0ms, true}, {29'999ms, true}, {30'000ms, true}, {30'001ms, false}, {3600s, false}};
  for (const auto& c : cases) {
    DiscoveryTable table;
    // Both the receive time and the expiry time are passed in, so each age is exact and the test
    // needs no sleeping, even for the one-hour case.
    const auto received = Clock::now();
    table.update(peer("hmi", "10.0.0.3"), received);
    table.expire(received + c.age);
    const Peers peers = table.Discovered();
    // Expiry empties the list but leaves the role's key in the map. The check is fatal because
    // at("hmi") on the next line would throw without the key.
    ASSERT_EQ(peers.count("hmi"), 1u) << "the role stays at age " << c.age.count();
    EXPECT_EQ(peers.at("hmi").size(), c.kept ? 1u : 0u) << "age " << c.age.count() << " ms";
    // The built-in forwarder never expires, however old.
    EXPECT_EQ(peers.at("forwarder"), std::vector<Info>{builtin_forwarder()});
  }
}

TEST(TableTest, ReplacingTheBuiltinForwarderClearsNoExpiry) {
  DiscoveryTable table;
  const auto received = Clock::now();
  Info local = peer("forwarder", "127.0.0.1");
  local.HMIPort = "9000";
  table.update(local, received);

  auto list = table.peers("forwarder");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].NoExpiry);
  EXPECT_EQ(list[0].HMIPort, "9000");

  // 31 s is past the 30 s limit, so the entry that took the built-in forwarder's place is dropped
  // like any other. The built-in one does not come back: the role remains with an empty list.
  table.expire(received + 31s);
  const Peers peers = table.Discovered();
  ASSERT_EQ(peers.count("forwarder"), 1u);
  EXPECT_TRUE(peers.at("forwarder").empty());
}

TEST(TableTest, CleanupTaskExpiresSilentPeersByItself) {
  // A short maximum age, so that the task's own passes are seen within the test.
  DiscoveryTable table(100ms, 20ms);
  // The list holds two entries right after this update, the built-in forwarder and the peer. A
  // size of 1 therefore shows that the task dropped the peer, with no call to expire() from the
  // test.
  table.update(peer("forwarder", "10.0.0.4"));
  ASSERT_TRUE(eventually([&] { return table.peers("forwarder").size() == 1; }))
      << "the peer never expired";
  EXPECT_EQ(table.peers("forwarder"), std::vector<Info>{builtin_forwarder()});
}

// Four writers make 200 updates each over the same eight addresses, so 800 updates must end as
// eight "hmi" entries. The reader runs alongside and checks that no list it is handed ever grows
// past the bound, which a duplicate entry from a race could break.
TEST(TableTest, ConcurrentUpdatesAndReadsKeepOneEntryPerAddress) {
  DiscoveryTable table;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& [role, list] : table.Discovered()) {
        EXPECT_LE(list.size(), 9u) << role;
      }
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        table.update(peer("hmi", "10.0.1." + std::to_string(round % 8)));
        // The entries are much younger than the maximum age, so these passes remove nothing; they
        // add a competing walk over the lists while other threads insert and read.
        table.expire();
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  // The flag must be set before the join, as the reader loops until it sees it. Setting it after
  // the writers have finished keeps the reader active during all their updates.
  done = true;
  reader.join();
  EXPECT_EQ(table.peers("hmi").size(), 8u);
}

TEST(ReceiveTest, SendersIn172Dot29AreIgnored) {
  struct Case {
    const char* sender;
    bool entered;
  };
  const std::vector<Case> cases = {
      {"172.29.0.1", false},    {"172.29.255.254", false}, {"172.28.0.1", true},
      {"172.2.9.1", true},      {"10.172.29.1", true},     {"127.0.0.1", true},
      {"192.168.172.29", true},
  };
  for (const auto& c : cases) {
    DiscoveryTable table;
    handle_announcement(table, c.sender, R"({"role":"hmi"})");
    // Asking for a role that was never entered gives an empty list, so an ignored sender shows up
    // as size 0.
    EXPECT_EQ(table.peers("hmi").size(), c.entered ? 1u : 0u) << c.sender;
  }
}

TEST(ReceiveTest, AddressIsTheSenderAndUnreadablePayloadsStillMakeEntries) {
  DiscoveryTable table;
  handle_announcement(table, "10.0.0.5", R"({"role":"forwarder","address":"1.2.3.4"})");
  handle_announcement(table, "10.0.0.6", "\x01\x02 not json");
  handle_announcement(table, "10.0.0.7", R"({"role":"forwarder","hmi_port":8194})");

  const Peers peers = table.Discovered();
  EXPECT_EQ(addresses(peers.at("forwarder")),
            (std::vector<std::string>{"127.0.0.1", "10.0.0.5", "10.0.0.7"}));
  ASSERT_EQ(peers.count(""), 1u);
  EXPECT_EQ(addresses(peers.at("")), std::vector<std::string>{"10.0.0.6"});
  EXPECT_FALSE(peers.at("")[0].LastSeen.is_zero());
}

Info vorlan(std::string address, std::string serial, std::vector<VNode> nodes) {
  Info info = peer("vorlan", std::move(address));
  info.Serial = std::move(serial);
  info.VNodes = std::move(nodes);
  return info;
}

TEST(VNodeTest, FirstPeerAndFirstNodeWithTheDeviceSerialWin) {
  DiscoveryTable table;
  EXPECT_EQ(table.find_vnode("dev-1"), std::nullopt);  // no "vorlan" role at all

  Info other = peer("forwarder", "10.0.0.1");
  other.VNodes = {{"f1", "", "dev-1"}};  // nodes of other roles do not count
  table.update(other);
  table.update(vorlan("10.0.0.2", "root-a", {{"a1", "", "dev-0"}, {"a2", "", "DEV-1"}}));
  table.update(vorlan("10.0.0.3", "root-b", {{"b1", "", "dev-1"}, {"b2", "", "dev-1"}}));
  table.update(vorlan("10.0.0.4", "root-c", {{"c1", "", "dev-1"}, {"c2", "", "dev-2"}}));

  struct Case {
    const char* device;
    std::optional<FoundVNode> found;
  };
  const std::vector<Case> cases = {
      {"dev-1", FoundVNode{{"b1", "", "dev-1"}, "root-b"}},
      {"DEV-1", FoundVNode{{"a2", "", "DEV-1"}, "root-a"}},
      {"dev-2", FoundVNode{{"c2", "", "dev-2"}, "root-c"}},
      {"dev-9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.find_vnode(c.device), c.found) << c.device;
  }
}

TEST(VNodeTest, NotificationPeersAreTheVorlanListInOrder) {
  DiscoveryTable table;
  table.update(peer("hmi", "10.0.0.1"));
  table.update(vorlan("10.0.0.3", "root-b", {{"b1", "B", "dev-1"}}));
  table.update(vorlan("10.0.0.2", "root-a", {}));
  table.update(vorlan("10.0.0.3", "root-b2", {{"b1", "B", "dev-1"}, {"b2", "", "dev-2"}}));

  const DiscoveredVorlanPeers adapter(table);
  // The call goes through the interface type, so the test covers the view that code knowing only
  // bridge::VorlanPeers gets.
  const bridge::VorlanPeers& peers = adapter;
  const auto got = peers.vorlanPeers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Serial, "root-b2");
  ASSERT_EQ(got[0].VNodes.size(), 2u);
  EXPECT_EQ(got[0].VNodes[1].ID, "b2");
  EXPECT_EQ(got[0].VNodes[1].Serial, "dev-2");
  EXPECT_EQ(got[1].Serial, "root-a");
  EXPECT_TRUE(got[1].VNodes.empty());
}

}  // namespace
}  // namespace lumivar::discovery
