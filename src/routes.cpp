// Builds the router of the local server from the subsystems' handlers.
#include "routes.h"

#include <cstdlib>

#include "accounts/routes.h"
#include "audit/routes.h"
#include "bridge/routes.h"
#include "bridge/status.h"
#include "discovery/routes.h"
#include "library/routes.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "shell/routes.h"
#include "ui/routes.h"

namespace lumivar {

namespace {

// GET "/metrics": the bridge's link health, the requests answered by route and status, and the
// discovered peers by role, in the Prometheus text format.
server::Handler metricsHandler(RouterServices& services,
                               std::shared_ptr<const server::RequestCounts> requests) {
  return [&services, requests = std::move(requests)](server::Request& /*request*/,
                                                     server::Reply& reply) {
    using Type = server::MetricsText::Type;
    server::MetricsText text;
    bridge::write_bridge_metrics(text,
                                 bridge::BridgeGauges{
                                     .tunnels = services.tunnels,
                                     .hub = services.hub,
                                     .current_hub = services.current_hub,
                                     .device_writer = services.device_writer,
                                     .from_device = services.from_device,
                                     .to_device = services.to_device,
                                     .current_feed = services.current_feed,
                                 },
                                 bridge::unix_millis_now());

    text.family("lumivar_http_requests_total", Type::counter,
                "HTTP requests answered, by route pattern (\"none\": no route) and status.");
    for (const auto& entry : requests->snapshot()) {
      const std::string status = std::to_string(entry.status);
      text.sample("lumivar_http_requests_total", {{"route", entry.route}, {"status", status}},
                  entry.count);
    }

    text.family("lumivar_discovery_peers", Type::gauge, "Peers in the discovery table, by role.");
    for (const auto& [role, peers] : services.discovery.Discovered()) {
      text.sample("lumivar_discovery_peers", {{"role", role}},
                  static_cast<std::uint64_t>(peers.size()));
    }
    server::write_metrics(reply, text);
  };
}

}  // namespace

std::shared_ptr<const server::Pipeline> GetRouter(const ui::PageTree& pages, bool verbose,
                                                  RouterServices& services) {
  namespace http = server::http;
  server::Router router;
  auto requests = std::make_shared<server::RequestCounts>();

  // Every subsystem's routes, each from its own routes.h. The interface's pages ("/*") are
  // served on the I/O threads.
  ui::register_routes(router, pages);

  // Live device data ("/ws/{id}", "/ws/current") and the tunnels' status. Their tasks start
  // first.
  services.hub.start();
  services.current_hub.start();
  services.device_writer.start();
  bridge::register_routes(router, services.hub, services.current_hub, services.tunnels,
                          services.audit);

  // Everything for a monitoring system: gathered from several subsystems, so registered here.
  router.add(http::verb::get, "/metrics", metricsHandler(services, requests));

  // The version texts: "/api/v1/version".
  server::register_routes(router);

  // View library: "/api/v1/views..." and "/view/*".
  library::register_routes(router, services.views, services.events, services.audit);

  // Desktop windows opened from the interface (in backend mode they answer without a window),
  // and the debug panel's export.
  shell::register_routes(router, services.desktop, services.audit);

  // Peer discovery: "/api/v1/discovery/list" and "/api/v1/discovery/forwarders".
  discovery::register_routes(router, services.discovery);

  // User accounts: "/api/v1/user/...".
  accounts::register_routes(router, services.accounts, services.notify_device, services.audit);

  // The audit trail: "/api/v1/audit".
  audit::register_routes(router, services.audit);

  server::SiteRules rules{
      .hosts = server::HostRule::from_setting(std::getenv(server::kAllowedHostsVariable)),
      .state_changing_gets = {"/api/v1/views/change/{uuid}", "/api/v1/user/list"},
      .outside_content = "/view/*",
      .on_refused =
          [&trail = services.audit](const server::Request& request, std::string_view kind) {
            trail.record(audit::request_event(
                request, audit::Category::request, kind, audit::Outcome::failure,
                json::Value{{"method", request.method_text},
                            {"path", request.path},
                            {"host", std::string(request.header("Host"))}}));
          },
  };
  return std::make_shared<const server::Pipeline>(std::move(router), verbose, std::move(requests),
                                                  std::move(rules));
}

}  // namespace lumivar
