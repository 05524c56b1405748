// The route of the interface's pages.
#include "ui/routes.h"

#include <memory>
#include <optional>

#include "ui/page_server.h"

namespace lumivar::ui {

// The handler shares ownership of the page server, which therefore lives as long as the route,
// while the pages are only referenced.
void register_routes(server::Router& router, const PageTree& pages) {
  auto page_server = std::make_shared<PageServer>(pages);
  router.add(
      std::nullopt, "/*",
      [page_server](server::Request& req, server::Reply& reply) { page_server->serve(req, reply); },
      {.room = server::Room::io});
}

}  // namespace lumivar::ui
