// Builds the router of the local server from the subsystems' handlers.
#include "routes.h"

#include "accounts/account_api.h"
#include "discovery/routes.h"
#include "library/view_api.h"
#include "server/endpoints.h"
#include "server/page_server.h"
#include "shell/window_routes.h"

namespace lumivar {

std::shared_ptr<const server::Pipeline> GetRouter(const ui::PageTree& pages, bool verbose,
                                                  RouterServices& services) {
  namespace http = server::http;
  server::Router router;

  auto page_server = std::make_shared<server::PageServer>(pages);
  router.add(std::nullopt, "/*", [page_server](server::Request& req, server::Reply& reply) {
    page_server->serve(req, reply);
  });

  // Live device data: "/ws/{id}" per device and "/ws/current" for the debug panel.
  services.hub.start();
  services.current_hub.start();
  services.device_writer.start();
  router.add(std::nullopt, "/ws/current", bridge::currentDataHandler(services.current_hub));
  router.add(std::nullopt, "/ws/{id}", bridge::websocketHandler(services.hub, services.tunnels));

  router.add(http::verb::get, "/api/v1/version", server::appVersion);
  router.add(http::verb::post, "/api/v1/debug/export", server::exportDebugData);

  // View library: "/api/v1/views..." and "/view/*".
  library::register_view_routes(router, services.views, services.events);

  // Desktop windows opened from the interface; in backend mode they answer without a window.
  shell::RegisterWindowRoutes(router, services.desktop);

  // Peer discovery: "/api/v1/discovery/list" and "/api/v1/discovery/forwarders".
  discovery::register_discovery_routes(router, services.discovery);

  // User accounts: "/api/v1/user/...".
  accounts::register_account_routes(router, services.accounts, services.notify_device);

  return std::make_shared<const server::Pipeline>(std::move(router), verbose);
}

}  // namespace lumivar
