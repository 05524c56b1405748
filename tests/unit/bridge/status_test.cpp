// Link health: tunnel counters read into statuses, the status reply of "/api/v1/bridge/status"
// and the bridge's metrics.
#include "bridge/status.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/current_hub.h"
#include "bridge/device_hub.h"
#include "bridge/device_writer.h"
#include "fake_tunnel.h"
#include "json/reader.h"
#include "support/scoped_time_zone.h"

namespace lumivar::bridge {
namespace {

using testing::FakeRegistry;

// 2024-12-24T08:11:08.123Z
constexpr std::int64_t kChanged = 1'735'027'868'123;

// Local time is fixed at UTC+8 for the time texts (a POSIX zone rule: no zone files needed).
class LocalZone : public ::testing::Test {
 private:
  // POSIX zone rules count hours west of Greenwich as positive, so the "-8" here puts local time
  // eight hours ahead of UTC.
  test::ScopedTimeZone zone_{"CST-8"};
};

using StatusJsonTest = LocalZone;

TEST(TunnelCountersTest, ReconnectsAreTheConnectionsAfterTheFirst) {
  // Zero connections must read as zero reconnects: the counts are unsigned, so a plain
  // "connections - 1" would wrap to a huge number.
  for (const auto& [connections, reconnects] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 0}, {4, 3}}) {
    TunnelCounters counters;
    counters.connections.store(connections);
    EXPECT_EQ(read_status(counters).reconnects, reconnects) << connections;
  }
}

TEST(TunnelCountersTest, TheAgeOfTheLastMessageIsNeverNegative) {
  TunnelStatus status;
  // A fresh status has no last message, and its age is then absent rather than zero, which would
  // look like a message that just came in.
  EXPECT_EQ(status.last_message_age_ms(kChanged), std::nullopt);
  status.last_message_ms = kChanged;
  EXPECT_EQ(status.last_message_age_ms(kChanged + 2500), 2500);
  EXPECT_EQ(status.last_message_age_ms(kChanged - 1000), 0);  // the clock was set back
}

TEST_F(StatusJsonTest, MembersInOrderWithLocalTimes) {
  TunnelCounters counters;
  counters.set_connected(true, kChanged);
  // The message is one second younger than the state change, so a mix-up of the two times shows in
  // the expected text.
  counters.last_message_ms.store(kChanged + 1000);
  counters.messages_received.store(7);
  counters.messages_rejected.store(1);
  counters.connections.store(2);
  counters.snapshots_sent.store(30);
  counters.frames_published.store(4);
  counters.frames_dropped.store(2);
  TunnelStatus status = read_status(counters);
  // The test fills in id, server and browsers itself: it has put only link state and counts into
  // the counters.
  status.id = "DEV";
  status.server = "127.0.0.1:1884";
  status.browsers = 3;

  // Comparing the whole text pins the order of the members as well as their values. The UTC time
  // 08:11:08.123 shows as 16:11:08.123+08:00, the age is 1250 - 1000 = 250 ms, and two connections
  // make one reconnect.
  EXPECT_EQ(json::write(tunnel_status_json(status, kChanged + 1250)).value(),
            R"({"id":"DEV","server":"127.0.0.1:1884","connected":true,)"
            R"("state_changed_at":"2024-12-24T16:11:08.123+08:00",)"
            R"("last_message_at":"2024-12-24T16:11:09.123+08:00","last_message_age_ms":250,)"
            R"("messages_received":7,"messages_rejected":1,"reconnects":1,"snapshots_sent":30,)"
            R"("frames_published":4,"frames_dropped":2,"browsers":3})");

  // Before the first message: no time and no age.
  status.last_message_ms.reset();
  const json::Value quiet = tunnel_status_json(status, kChanged);
  EXPECT_TRUE(quiet["last_message_at"].is_null());
  EXPECT_TRUE(quiet["last_message_age_ms"].is_null());
}

TEST(BridgeStatusRouteTest, ListsEveryTunnelInTheEnvelope) {
  FakeRegistry registry;
  // The tunnels are registered in the reverse of the order expected below, so a reply in order of
  // registration would fail.
  registry.get_or_add("OTHER", "b:1")->counters.set_connected(true, kChanged);
  registry.get_or_add("DEV", "b:2");
  // No browser is involved: the test sets the tunnel's own browser count, which the reply must
  // show as "browsers".
  registry.get_or_add("DEV", "b:1")->activeWs().store(2);

  server::Request request;
  server::Reply reply;
  // bridgeStatus returns a handler, which is called directly here, without a server or a
  // connection.
  bridgeStatus(registry)(request, reply);
  ASSERT_EQ(reply.headers[server::http::field::content_type], "application/json");
  const auto body = json::parse_strict(std::get<std::string>(reply.body)).value();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["message"], "");
  const json::Value& tunnels = body["data"]["tunnels"];
  // Fatal on a mismatch, because the checks below index the tunnels up to 2.
  ASSERT_EQ(tunnels.size(), 3U);
  // An id alone does not tell the tunnels apart: DEV is there once for each of two brokers.
  const auto key = [&](std::size_t i) {
    return tunnels[i]["id"].get<std::string>() + "@" + tunnels[i]["server"].get<std::string>();
  };
  EXPECT_EQ(key(0), "DEV@b:1");
  EXPECT_EQ(key(1), "DEV@b:2");
  EXPECT_EQ(key(2), "OTHER@b:1");
  EXPECT_EQ(tunnels[0]["browsers"], 2);
  EXPECT_EQ(tunnels[0]["connected"], false);
  EXPECT_EQ(tunnels[2]["connected"], true);
}

TEST(BridgeMetricsTest, TunnelsHubsQueuesAndUnroutedFrames) {
  FakeRegistry registry;
  // The quote in the id has to come out escaped in the label, as a\"b. DEV is expected before it
  // since capitals sort before small letters in byte order.
  auto tunnel = registry.get_or_add("a\"b", "b:1");
  tunnel->counters.set_connected(true, kChanged);
  tunnel->counters.last_message_ms.store(kChanged);
  tunnel->counters.messages_received.store(12);
  registry.get_or_add("DEV", "b:1");  // no message yet

  MessageQueue from_device(kDeviceQueueCapacity);
  MessageQueue to_device(kDeviceQueueCapacity);
  ByteQueue feed(kCurrentFeedCapacity);
  Hub hub(from_device, to_device, feed);
  SimpleHub current_hub(feed);
  DeviceWriter writer(to_device, registry);
  // write() is called directly, with no task started, so its effect is complete on return. No
  // tunnel is registered for NOBODY, which makes this the one frame counted as without a tunnel.
  writer.write({"NOBODY", "b:1", "frame"});
  // The writer's task never runs in this test, so the message stays queued and the depth of
  // to_device is 1.
  ASSERT_TRUE(to_device.try_push({"DEV", "b:1", "waiting"}));
  ASSERT_TRUE(feed.try_push("one"));
  ASSERT_TRUE(feed.try_push("two"));

  server::MetricsText text;
  // The metrics are taken 1500 ms after the last message of a"b, hence the age of 1.5 seconds.
  // Times are exported in seconds with the milliseconds as a fraction.
  write_bridge_metrics(
      text, BridgeGauges{registry, hub, current_hub, writer, from_device, to_device, feed},
      kChanged + 1500);
  const std::string& out = text.text();
  // Each entry is a run of adjacent lines searched for as one piece, so it also checks that the
  // samples follow their TYPE line directly and come in this order.
  for (const std::string line : {
           "# TYPE lumivar_tunnel_connected gauge\n"
           "lumivar_tunnel_connected{id=\"DEV\",server=\"b:1\"} 0\n"
           "lumivar_tunnel_connected{id=\"a\\\"b\",server=\"b:1\"} 1\n",
           "# TYPE lumivar_tunnel_last_message_age_seconds gauge\n"
           "lumivar_tunnel_last_message_age_seconds{id=\"a\\\"b\",server=\"b:1\"} 1.5\n",
           "# TYPE lumivar_tunnel_messages_received_total counter\n"
           "lumivar_tunnel_messages_received_total{id=\"DEV\",server=\"b:1\"} 0\n"
           "lumivar_tunnel_messages_received_total{id=\"a\\\"b\",server=\"b:1\"} 12\n",
           "lumivar_tunnel_state_changed_timestamp_seconds{id=\"a\\\"b\",server=\"b:1\"} "
           "1735027868.123\n",
           "lumivar_websocket_clients{hub=\"device\"} 0\n"
           "lumivar_websocket_clients{hub=\"current\"} 0\n",
           "lumivar_queue_depth{queue=\"from_device\"} 0\n"
           "lumivar_queue_depth{queue=\"to_device\"} 1\n"
           "lumivar_queue_depth{queue=\"current_feed\"} 2\n",
           "# TYPE lumivar_frames_without_tunnel_total counter\n"
           "lumivar_frames_without_tunnel_total 1\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  // A tunnel without messages has no age and no message time.
  EXPECT_EQ(out.find("lumivar_tunnel_last_message_age_seconds{id=\"DEV\""), std::string::npos);
  EXPECT_EQ(out.find("lumivar_tunnel_last_message_timestamp_seconds{id=\"DEV\""),
            std::string::npos);
}

}  // namespace
}  // namespace lumivar::bridge
