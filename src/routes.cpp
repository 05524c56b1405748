// Builds the router of the local server from the subsystems' handlers.
#include "routes.h"

#include "server/endpoints.h"
#include "server/page_server.h"

namespace lumivar {

std::shared_ptr<const server::Pipeline> GetRouter(const ui::PageTree& pages, bool verbose) {
  namespace http = server::http;
  server::Router router;

  auto page_server = std::make_shared<server::PageServer>(pages);
  router.add(std::nullopt, "/*", [page_server](server::Request& req, server::Reply& reply) {
    page_server->serve(req, reply);
  });

  router.add(http::verb::get, "/api/v1/version", server::appVersion);
  router.add(http::verb::post, "/api/v1/debug/export", server::exportDebugData);

  return std::make_shared<const server::Pipeline>(std::move(router), verbose);
}

}  // namespace lumivar
