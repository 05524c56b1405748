// The HTTP routes of the live data bridge: the two WebSocket routes (handlers in device_hub.h
// and current_hub.h) and the tunnels' status (status.h).
#pragma once

#include "audit/audit.h"
#include "bridge/current_hub.h"
#include "bridge/device_hub.h"
#include "bridge/tunnel.h"
#include "server/router.h"

namespace lumivar::bridge {

// Registers "/ws/current", "/ws/{id}" and GET "/api/v1/bridge/status". The hubs, the registry and
// `audit` (refused tunnels) must outlive the router; the hubs are started by their owner.
void register_routes(server::Router& router, Hub& hub, SimpleHub& current_hub,
                     TunnelRegistry& tunnels, audit::Audit& audit);

}  // namespace lumivar::bridge
