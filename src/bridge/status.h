// Link health of the live data bridge: the reply of GET "/api/v1/bridge/status" and the bridge's
// part of "/metrics", both read from the tunnels' counters without waiting on the network.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/tunnel.h"
#include "bridge/ws_message.h"
#include "json/writer.h"
#include "server/http.h"
#include "server/metrics.h"

namespace lumivar::bridge {

class Hub;
class SimpleHub;
class DeviceWriter;

// Every tunnel's status, ordered by device id and then broker address.
std::vector<TunnelStatus> tunnel_statuses(const TunnelRegistry& tunnels);

// One tunnel in the status reply at `now_ms`: "id", "server", "connected", "state_changed_at",
// "last_message_at" and "last_message_age_ms" (null before the first message), the six counts
// and "browsers". Times are RFC 3339 texts in local time with milliseconds.
json::Value tunnel_status_json(const TunnelStatus& status, std::int64_t now_ms);

// GET "/api/v1/bridge/status": the envelope with "data"."tunnels", one entry per tunnel.
server::Handler bridgeStatus(const TunnelRegistry& tunnels);

// What the bridge's metrics read; everything must outlive the route.
struct BridgeGauges {
  const TunnelRegistry& tunnels;
  const Hub& hub;
  const SimpleHub& current_hub;
  const DeviceWriter& device_writer;
  const MessageQueue& from_device;
  const MessageQueue& to_device;
  const ByteQueue& current_feed;
};

// The bridge's metric families: the tunnels' counters and gauges (labelled by device id and
// broker), the WebSocket clients of both hubs, the depths of the shared queues and the frames
// that found no tunnel.
void write_bridge_metrics(server::MetricsText& out, const BridgeGauges& gauges,
                          std::int64_t now_ms);

}  // namespace lumivar::bridge
