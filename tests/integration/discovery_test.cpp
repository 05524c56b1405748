// Peer discovery of the real binary: the built-in forwarder, its own announcement listed under
// "hmi", and peers announced by a test participant on the loopback interface.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "json/date_time.h"
#include "json/reader.h"
#include "support/app_process.h"
#include "support/http_client.h"
#include "unit/discovery/multicast_peer.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Liveness limit: the first scan starts 100 ms after the server and runs 10 s, the next one
// follows a 5 s pause.
constexpr auto kPatience = 40s;

// Starts the app, plays other machines with MulticastPeer objects on loopback addresses, and polls
// the discovery endpoints until the expected entries show up. Scans run in the background, so
// keep_until() repeats the sending while get_json() and entry_at() look for the result. kBuiltin
// is the forwarder entry present without any announcement; its member order and zero times count,
// because replies are compared with it byte by byte.
const std::string kBuiltin =
    R"({"role":"forwarder","friendly_name":"","uuid":"","version":"","build_date":"",)"
    R"("runtime":"","address":"127.0.0.1","platform":"","arch":"",)"
    R"("started_on":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z",)"
    R"("hmi_port":"8194","mqtt_port":"1884"})";

json::Value get_json(HttpClient& client, std::string_view target) {
  const HttpResponse reply = client.get(target);
  EXPECT_EQ(reply.status, 200u) << target;
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json") << target;
  auto value = json::parse_strict(reply.body);
  EXPECT_TRUE(value) << target << ": " << reply.body;
  // A reply that does not parse is recorded as a failure but gives null instead of ending the
  // test, so callers must assert on what they need.
  return value ? *value : json::Value();
}

// The entry of `list` (an array or null) with "address" `address`, or null.
json::Value entry_at(const json::Value& list, std::string_view address) {
  if (list.is_array()) {
    for (const auto& entry : list) {
      if (entry.value("address", "") == address) {
        return entry;
      }
    }
  }
  return json::Value();
}

// Calls `step` until `done` holds or the patience runs out.
template <typename Step, typename Done>
bool keep_until(Step step, Done done) {
  const auto deadline = Clock::now() + kPatience;
  // `done` comes before the deadline check and before `step`, so a condition that already holds
  // sends nothing, and one that comes true during the last pause still counts. `step` runs in each
  // round, as a multicast message can get lost or be sent while no scan is listening.
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    step();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class DiscoveryAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so no app is started and nothing is
    // sent. Each test starts its own app, as peers left from one would break the exact lists of
    // another.
    if (!network_is_private()) {
      GTEST_SKIP() << "sends multicast: run under scripts/isolated";
    }
  }
};

TEST_F(DiscoveryAppTest, RightAfterStartTheBuiltinForwarderIsListed) {
  LV_START_APP(app);
  HttpClient client;
  const HttpResponse reply = client.get("/api/v1/discovery/forwarders");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reply.body, "[" + kBuiltin + "]\n");
}

TEST_F(DiscoveryAppTest, ListsItselfUnderHmi) {
  LV_START_APP(app);
  HttpClient client;
  json::Value self;
  // The step is empty because the app announces itself. `self` keeps the entry of the last poll
  // for the checks below.
  ASSERT_TRUE(keep_until([] {},
                         [&] {
                           self = entry_at(get_json(client, "/api/v1/discovery/list")["hmi"],
                                           "127.0.0.1");
                           return !self.is_null();
                         }))
      << app.describe();

  EXPECT_EQ(self["role"], "hmi");
  EXPECT_EQ(self["uuid"], "");
  EXPECT_EQ(self["friendly_name"], "");
  EXPECT_EQ(self["hmi_port"], "");
  EXPECT_EQ(self["mqtt_port"], "");
  EXPECT_TRUE(self["version"].is_string());
  EXPECT_TRUE(self["build_date"].is_string());
  EXPECT_NE(self["runtime"], "");
#if defined(__linux__)
  EXPECT_EQ(self["platform"], "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(self["arch"], "amd64");
#endif
  // With no nodes the member is left out, not sent as an empty list.
  EXPECT_FALSE(self.contains("vnodes"));
  for (const char* member : {"started_on", "last_seen"}) {
    auto when = json::DateTime::parse_rfc3339(self.value(member, ""));
    ASSERT_TRUE(when) << member << ": " << self.dump();
    EXPECT_FALSE(when->is_zero()) << member;
  }
  // Its own announcement does not touch the forwarders.
  EXPECT_EQ(client.get("/api/v1/discovery/forwarders").body, "[" + kBuiltin + "]\n");
}

TEST_F(DiscoveryAppTest, AnnouncedForwarderAndDeviceSidePeerAreListed) {
  LV_START_APP(app);
  HttpClient client;
  // The messages below have no address member, so the entries can be found under these two
  // addresses only when the app takes the address from the sender.
  MulticastPeer forwarder("127.0.0.2");
  MulticastPeer device_side("127.0.0.3");
  json::Value list;
  ASSERT_TRUE(keep_until(
      [&] {
        forwarder.send(
            R"({"role":"forwarder","friendly_name":"Line 2","uuid":"fw-2",)"
            R"("platform":"linux","arch":"arm64","hmi_port":"8194","mqtt_port":"1883"})");
        // Node members in lower case do not match the record's names.
        device_side.send(R"({"role":"vorlan","uuid":"root-1",)"
                         R"("vnodes":[{"id":"n1","name":"Press","serial":"dev-1"}]})");
      },
      [&] {
        list = get_json(client, "/api/v1/discovery/list");
        return !entry_at(list["forwarder"], "127.0.0.2").is_null() &&
               !entry_at(list["vorlan"], "127.0.0.3").is_null();
      }))
      << app.describe();

  const json::Value forwarders = get_json(client, "/api/v1/discovery/forwarders");
  ASSERT_TRUE(forwarders.is_array());
  ASSERT_EQ(forwarders.size(), 2u);
  EXPECT_EQ(forwarders[0]["address"], "127.0.0.1");  // the built-in one stays first
  const json::Value& announced = forwarders[1];
  EXPECT_EQ(announced["address"], "127.0.0.2");
  EXPECT_EQ(announced["friendly_name"], "Line 2");
  EXPECT_EQ(announced["uuid"], "fw-2");
  EXPECT_EQ(announced["arch"], "arm64");
  EXPECT_EQ(announced["hmi_port"], "8194");
  EXPECT_EQ(announced["mqtt_port"], "1883");
  EXPECT_TRUE(json::DateTime::parse_rfc3339(announced.value("last_seen", "")));
  EXPECT_FALSE(announced.contains("vnodes"));

  const json::Value vorlan = entry_at(list["vorlan"], "127.0.0.3");
  EXPECT_EQ(vorlan["uuid"], "root-1");
  // One node went in and one comes out, with its three values empty: unmatched names neither
  // reject the message nor drop the node.
  EXPECT_EQ(vorlan["vnodes"], json::parse_strict(R"([{"ID":"","Name":"","Serial":""}])").value());
}

TEST_F(DiscoveryAppTest, ForwarderOnThisMachineReplacesTheBuiltinOne) {
  LV_START_APP(app);
  HttpClient client;
  MulticastPeer local("127.0.0.1");
  json::Value forwarders;
  ASSERT_TRUE(keep_until(
      [&] {
        local.send(R"({"role":"forwarder","friendly_name":"Local","hmi_port":"9000",)"
                   R"("mqtt_port":"1883"})");
      },
      [&] {
        forwarders = get_json(client, "/api/v1/discovery/forwarders");
        // The built-in entry already has this address, with hmi_port 8194, so waiting for the
        // address alone would end at once; 9000 shows that the announcement has arrived.
        return entry_at(forwarders, "127.0.0.1").value("hmi_port", "") == "9000";
      }))
      << app.describe();
  ASSERT_EQ(forwarders.size(), 1u);
  EXPECT_EQ(forwarders[0]["friendly_name"], "Local");
  EXPECT_EQ(forwarders[0]["mqtt_port"], "1883");
}

}  // namespace
}  // namespace lumivar::test
