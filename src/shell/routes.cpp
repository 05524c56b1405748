// The HTTP routes of the shell: the debug and management windows, and the debug export.
#include "shell/routes.h"

#include "app/logger.h"
#include "shell/debug_export.h"

namespace lumivar::shell {
namespace {

namespace http = server::http;

// Shared by both window handlers. The error text goes to the log alone; the client learns of a
// failure by the status 500, as the body is empty either way.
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
  // Looked up once and held in a local, so the test and the call below see the same desktop. With
  // none, the made error takes the same path through answer() as a window that failed to open.
  auto desktop = slot.get();
  answer(desktop ? desktop->open_debug_window() : make_error("no window shell is running"), reply);
}

void openManagementWindow(DesktopSlot& slot, server::Request&, server::Reply& reply) {
  auto desktop = slot.get();
  answer(desktop ? desktop->open_management_window() : make_error("no window shell is running"),
         reply);
}

void register_routes(server::Router& router, DesktopSlot& slot, audit::Audit& audit) {
  // The debug panel sends everything it recorded.
  router.add(http::verb::post, "/api/v1/debug/export",
             audit::recorded(audit, audit::Category::device, "debug_exported", exportDebugData,
                             [](server::Request& request) {
                               // The audit entry takes its path from the request's own "save_path"
                               // field.
                               return json::Value{{"path", request.form_value("save_path")}};
                             }),
             {.body_limit = 16u << 20});
  router.add(http::verb::post, "/api/v1/debug",
             [&slot](server::Request& request, server::Reply& reply) {
               // The handler keeps a reference to `slot`, not a copy, so the slot must outlive the
               // router, as `audit` must.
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
