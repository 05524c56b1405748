// The HTTP routes that open the debug and management windows from the interface.
#include "shell/window_routes.h"

#include "app/logger.h"

namespace lumivar::shell {
namespace {

namespace http = server::http;

void answer(const Status& opened, server::Reply& reply) {
  if (!opened) {
    log::error(opened.error());
    reply.status = http::status::internal_server_error;
  } else {
    reply.status = http::status::ok;
  }
  reply.body = std::string();
}

}  // namespace

void openDebugWindow(DesktopSlot& slot, server::Request&, server::Reply& reply) {
  auto desktop = slot.get();
  answer(desktop ? desktop->open_debug_window() : make_error("no window shell is running"), reply);
}

void openManagementWindow(DesktopSlot& slot, server::Request&, server::Reply& reply) {
  auto desktop = slot.get();
  answer(desktop ? desktop->open_management_window() : make_error("no window shell is running"),
         reply);
}

void RegisterWindowRoutes(server::Router& router, DesktopSlot& slot) {
  router.add(http::verb::post, "/api/v1/debug",
             [&slot](server::Request& request, server::Reply& reply) {
               openDebugWindow(slot, request, reply);
             },
             {.envelope = false});
  router.add(http::verb::post, "/api/v1/management",
             [&slot](server::Request& request, server::Reply& reply) {
               openManagementWindow(slot, request, reply);
             },
             {.envelope = false});
}

}  // namespace lumivar::shell
