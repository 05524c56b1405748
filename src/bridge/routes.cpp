// The HTTP routes of the live data bridge.
#include "bridge/routes.h"

#include <optional>

#include "bridge/status.h"

namespace lumivar::bridge {

void register_routes(server::Router& router, Hub& hub, SimpleHub& current_hub,
                     TunnelRegistry& tunnels, audit::Audit& audit) {
  // Live device data: "/ws/{id}" per device and "/ws/current" for the debug panel.
  router.add(std::nullopt, "/ws/current", currentDataHandler(current_hub));
  router.add(std::nullopt, "/ws/{id}", websocketHandler(hub, tunnels, audit));
  // Link health for the interface.
  router.add(server::http::verb::get, "/api/v1/bridge/status", bridgeStatus(tunnels));
}

}  // namespace lumivar::bridge
