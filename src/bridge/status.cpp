// Link health of the live data bridge: tunnel counters read into statuses, the status reply and
// the bridge's metrics.
#include "bridge/status.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "bridge/current_hub.h"
#include "bridge/device_hub.h"
#include "bridge/device_writer.h"
#include "json/date_time.h"
#include "server/reply.h"

namespace lumivar::bridge {

namespace {

using Type = server::MetricsText::Type;

// Division rounded down, where C++ rounds towards zero: one is taken off when there is a remainder
// and the signs differ. For -1500 / 1000 the plain quotient is -1, the remainder -500, and the
// result -2. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// RFC 3339 in local time, with milliseconds when they are not zero.
std::string time_text(std::int64_t unix_ms) {
  // Rounding down keeps the rest from 0 to 999 ms even before 1970: -1500 ms becomes second -2
  // plus 500 ms, so nanos is 500,000,000 and not negative. The local offset is looked up for that
  // very second, so a time keeps the offset that applied then.
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const auto nanos = static_cast<std::int32_t>((unix_ms - seconds * 1000) * 1'000'000);
  return json::DateTime::from_unix(seconds, nanos, json::DateTime::local_offset_at(seconds))
      .rfc3339();
}

double seconds_of(std::int64_t ms) {
  return static_cast<double>(ms) / 1000.0;
}

// Ties a counter family to the TunnelStatus field it is read from, so that one loop in
// write_bridge_metrics can write them all.
struct CountFamily {
  std::string_view name;
  std::string_view help;
  std::uint64_t TunnelStatus::*field;
};

// A new per-tunnel count needs a row here, a TunnelStatus field and a load in read_status. The
// status reply does not use this table; tunnel_status_json names its fields itself.
constexpr CountFamily kTunnelCounts[] = {
    {"lumivar_tunnel_messages_received_total", "Device messages received on the data topic.",
     &TunnelStatus::messages_received},
    {"lumivar_tunnel_messages_rejected_total",
     "Device messages dropped because they are not device payloads.",
     &TunnelStatus::messages_rejected},
    {"lumivar_tunnel_messages_dropped_total",
     "Device messages dropped from a full reader queue to make room for newer ones.",
     &TunnelStatus::messages_dropped},
    {"lumivar_tunnel_reconnects_total", "Connections to the broker after the first one.",
     &TunnelStatus::reconnects},
    {"lumivar_tunnel_snapshots_sent_total", "Cache snapshots sent towards the browsers.",
     &TunnelStatus::snapshots_sent},
    {"lumivar_tunnel_frames_published_total", "Browser frames published on the command topic.",
     &TunnelStatus::frames_published},
    {"lumivar_tunnel_frames_dropped_total",
     "Browser frames dropped: the tunnel was not connected, its queue was full, or the publish "
     "failed or did not complete in time.",
     &TunnelStatus::frames_dropped},
};

}  // namespace

// Two separate relaxed stores: a reader running between them can see the new state with the old
// time. That is acceptable for reporting, but nothing may rely on the pair being consistent.
void TunnelCounters::set_connected(bool up, std::int64_t now_ms) {
  connected.store(up, std::memory_order_relaxed);
  state_changed_ms.store(now_ms, std::memory_order_relaxed);
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills what the counters hold; the id, the server, the browsers and the reader queue are added by
// Tunnel::status. Each value is loaded on its own without a lock, so the result is not one
// consistent moment: a message counted as received may not yet show in the other fields.
TunnelStatus read_status(const TunnelCounters& counters) {
  constexpr auto relaxed = std::memory_order_relaxed;
  TunnelStatus status;
  status.connected = counters.connected.load(relaxed);
  status.state_changed_ms = counters.state_changed_ms.load(relaxed);
  // Zero stands for "no message yet" in the counter and becomes an empty optional here, so that
  // neither the reply nor the metrics show 1970 as a time.
  if (const std::int64_t last = counters.last_message_ms.load(relaxed); last != 0) {
    status.last_message_ms = last;
  }
  status.messages_received = counters.messages_received.load(relaxed);
  status.messages_rejected = counters.messages_rejected.load(relaxed);
  status.messages_dropped = counters.messages_dropped.load(relaxed);
  const std::uint64_t connections = counters.connections.load(relaxed);
  // The first connection is not a reconnect: 3 connections give 2. The check for zero keeps the
  // unsigned subtraction from wrapping to a huge number before the first connection.
  status.reconnects = connections > 0 ? connections - 1 : 0;
  status.snapshots_sent = counters.snapshots_sent.load(relaxed);
  status.frames_published = counters.frames_published.load(relaxed);
  status.frames_dropped = counters.frames_dropped.load(relaxed);
  return status;
}

// Empty before the first message. A message stamped 5000 gives 2000 at 7000, and 0 instead of a
// negative age at 4000.
std::optional<std::int64_t> TunnelStatus::last_message_age_ms(std::int64_t now_ms) const {
  if (!last_message_ms) {
    return std::nullopt;
  }
  // The system clock may have been set back since.
  return std::max<std::int64_t>(0, now_ms - *last_message_ms);
}

// The statuses are copies, so they stay valid when a tunnel is closed afterwards. The order is the
// one the registry visits in.
std::vector<TunnelStatus> tunnel_statuses(const TunnelRegistry& tunnels) {
  std::vector<TunnelStatus> out;
  tunnels.each([&out](const MQTunnel& tunnel) { out.push_back(tunnel.status()); });
  return out;
}

// Takes `now_ms` from the caller instead of reading the clock, so that all entries of one reply
// measure their age from the same moment.
json::Value tunnel_status_json(const TunnelStatus& status, std::int64_t now_ms) {
  json::Value v = json::Value::object();
  v["id"] = status.id;
  v["server"] = status.server;
  v["connected"] = status.connected;
  v["state_changed_at"] = time_text(status.state_changed_ms);
  // A default-constructed value is JSON null, so the key is present whether or not a message has
  // arrived.
  v["last_message_at"] =
      status.last_message_ms ? json::Value(time_text(*status.last_message_ms)) : json::Value();
  const auto age = status.last_message_age_ms(now_ms);
  v["last_message_age_ms"] = age ? json::Value(*age) : json::Value();
  // messages_dropped and reader_queue are not part of this reply; they appear in the metrics.
  v["messages_received"] = status.messages_received;
  v["messages_rejected"] = status.messages_rejected;
  v["reconnects"] = status.reconnects;
  v["snapshots_sent"] = status.snapshots_sent;
  v["frames_published"] = status.frames_published;
  v["frames_dropped"] = status.frames_dropped;
  v["browsers"] = status.browsers;
  return v;
}

// The handler keeps a reference to the registry, not a copy, so the registry must outlive the
// router that holds the handler.
server::Handler bridgeStatus(const TunnelRegistry& tunnels) {
  return [&tunnels](server::Request& /*request*/, server::Reply& reply) {
    const std::int64_t now_ms = unix_millis_now();
    json::Value list = json::Value::array();
    for (const TunnelStatus& status : tunnel_statuses(tunnels)) {
      list.push_back(tunnel_status_json(status, now_ms));
    }
    server::write_response(reply, server::Response::ok().with("tunnels", std::move(list)));
  };
}

// Works family by family: the exposition format wants the samples of a family together under its
// header, which is why the tunnels are looped over again for each one. With no tunnels the
// per-tunnel headers are still written, without samples.
void write_bridge_metrics(server::MetricsText& out, const BridgeGauges& gauges,
                          std::int64_t now_ms) {
  // Read once for the whole scrape, so every family describes the same tunnels with the same
  // numbers even if one opens or closes meanwhile.
  const std::vector<TunnelStatus> tunnels = tunnel_statuses(gauges.tunnels);
  // `value` is generic because counts are passed as integers and times as doubles. The id and
  // server labels together identify a tunnel, as one device can have tunnels to several brokers.
  const auto sample = [&out](std::string_view name, const TunnelStatus& t, auto value) {
    out.sample(name, {{"id", t.id}, {"server", t.server}}, value);
  };

  out.family("lumivar_tunnel_connected", Type::gauge,
             "Whether the tunnel's MQTT connection is up (1) or not (0).");
  for (const auto& t : tunnels) {
    sample("lumivar_tunnel_connected", t, std::uint64_t{t.connected ? 1U : 0U});
  }
  out.family("lumivar_tunnel_state_changed_timestamp_seconds", Type::gauge,
             "When the tunnel last connected, lost its connection or started connecting.");
  for (const auto& t : tunnels) {
    sample("lumivar_tunnel_state_changed_timestamp_seconds", t, seconds_of(t.state_changed_ms));
  }
  out.family("lumivar_tunnel_last_message_timestamp_seconds", Type::gauge,
             "When the last device message was accepted; absent before the first.");
  for (const auto& t : tunnels) {
    // The sample is left out rather than written as 0, which a query would take for a message in
    // 1970.
    if (t.last_message_ms) {
      sample("lumivar_tunnel_last_message_timestamp_seconds", t, seconds_of(*t.last_message_ms));
    }
  }
  out.family("lumivar_tunnel_last_message_age_seconds", Type::gauge,
             "Seconds since the last device message was accepted; absent before the first.");
  for (const auto& t : tunnels) {
    // Follows the same rule as the timestamp above, since the age is empty exactly when
    // last_message_ms is.
    if (const auto age = t.last_message_age_ms(now_ms)) {
      sample("lumivar_tunnel_last_message_age_seconds", t, seconds_of(*age));
    }
  }
  for (const CountFamily& family : kTunnelCounts) {
    out.family(family.name, Type::counter, family.help);
    for (const auto& t : tunnels) {
      // Reads the field the table row points to, for example t.reconnects for the reconnects
      // family.
      sample(family.name, t, t.*family.field);
    }
  }
  out.family("lumivar_tunnel_browsers", Type::gauge, "Device WebSockets attached to the tunnel.");
  for (const auto& t : tunnels) {
    sample("lumivar_tunnel_browsers", t, t.browsers);
  }
  out.family("lumivar_tunnel_reader_queue_depth", Type::gauge,
             "Device messages waiting for the tunnel's reader task.");
  for (const auto& t : tunnels) {
    sample("lumivar_tunnel_reader_queue_depth", t, static_cast<std::uint64_t>(t.reader_queue));
  }

  out.family("lumivar_websocket_clients", Type::gauge,
             "Open WebSocket connections: \"device\" on /ws/{id}, \"current\" on /ws/current.");
  // These totals come from the hubs themselves and not from the tunnel statuses, so they can
  // differ for a moment from the sum of the browsers above.
  out.sample("lumivar_websocket_clients", {{"hub", "device"}},
             static_cast<std::uint64_t>(gauges.hub.connections()));
  out.sample("lumivar_websocket_clients", {{"hub", "current"}},
             static_cast<std::uint64_t>(gauges.current_hub.connections()));

  out.family("lumivar_queue_depth", Type::gauge, "Entries waiting in the bridge's shared queues.");
  out.sample("lumivar_queue_depth", {{"queue", "from_device"}},
             static_cast<std::uint64_t>(gauges.from_device.size()));
  out.sample("lumivar_queue_depth", {{"queue", "to_device"}},
             static_cast<std::uint64_t>(gauges.to_device.size()));
  out.sample("lumivar_queue_depth", {{"queue", "current_feed"}},
             static_cast<std::uint64_t>(gauges.current_feed.size()));

  out.family("lumivar_frames_without_tunnel_total", Type::counter,
             "Messages to devices dropped because no tunnel of their device and broker exists.");
  // Has no labels: a message that found no tunnel has no tunnel to be counted under.
  out.sample("lumivar_frames_without_tunnel_total", {},
             gauges.device_writer.frames_without_tunnel());
}

}  // namespace lumivar::bridge
