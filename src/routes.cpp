// Builds the router of the local server from the subsystems' handlers.
#include "routes.h"

#include <cstdlib>

#include "accounts/account_api.h"
#include "audit/routes.h"
#include "bridge/status.h"
#include "discovery/routes.h"
#include "library/view_api.h"
#include "server/endpoints.h"
#include "server/metrics.h"
#include "server/page_server.h"
#include "shell/window_routes.h"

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

  auto page_server = std::make_shared<server::PageServer>(pages);
  // The embedded pages never wait: they are served on the I/O threads.
  router.add(
      std::nullopt, "/*",
      [page_server](server::Request& req, server::Reply& reply) { page_server->serve(req, reply); },
      {.room = server::Room::io});

  // Live device data: "/ws/{id}" per device and "/ws/current" for the debug panel.
  services.hub.start();
  services.current_hub.start();
  services.device_writer.start();
  router.add(std::nullopt, "/ws/current", bridge::currentDataHandler(services.current_hub));
  router.add(std::nullopt, "/ws/{id}",
             bridge::websocketHandler(services.hub, services.tunnels, services.audit));

  // Link health: the tunnels' status for the interface, everything for a monitoring system.
  router.add(http::verb::get, "/api/v1/bridge/status", bridge::bridgeStatus(services.tunnels));
  router.add(http::verb::get, "/metrics", metricsHandler(services, requests));

  router.add(http::verb::get, "/api/v1/version", server::appVersion,
             {.room = server::Room::io, .envelope = false});
  // The debug panel sends everything it recorded.
  router.add(http::verb::post, "/api/v1/debug/export",
             audit::recorded(services.audit, audit::Category::device, "debug_exported",
                             server::exportDebugData,
                             [](server::Request& request) {
                               return json::Value{{"path", request.form_value("save_path")}};
                             }),
             {.body_limit = 16u << 20});

  // View library: "/api/v1/views..." and "/view/*".
  library::register_view_routes(router, services.views, services.events, services.audit);

  // Desktop windows opened from the interface; in backend mode they answer without a window.
  shell::RegisterWindowRoutes(router, services.desktop);

  // Peer discovery: "/api/v1/discovery/list" and "/api/v1/discovery/forwarders".
  discovery::register_discovery_routes(router, services.discovery);

  // User accounts: "/api/v1/user/...".
  accounts::register_account_routes(router, services.accounts, services.notify_device,
                                    services.audit);

  // The audit trail: "/api/v1/audit".
  audit::register_routes(router, services.audit);

  server::SiteRules rules{
      .hosts = server::HostRule::from_setting(std::getenv(server::kAllowedHostsVariable)),
      .state_changing_gets = {"/api/v1/views/change/{uuid}", "/api/v1/user/list"},
      .outside_content = "/view/*",
      .audit = &services.audit,
  };
  return std::make_shared<const server::Pipeline>(std::move(router), verbose, std::move(requests),
                                                  std::move(rules));
}

}  // namespace lumivar
