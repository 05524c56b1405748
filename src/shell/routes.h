// The HTTP routes of the shell: the debug and management windows opened from the interface, and
// the debug panel's export to a file (handler in debug_export.h).
#pragma once

#include "audit/audit.h"
#include "server/http.h"
#include "server/router.h"
#include "shell/desktop.h"

namespace lumivar::shell {

// POST /api/v1/debug and POST /api/v1/management: open the window or bring it forward, then
// answer 200 with an empty body; without a window shell, 500 with an empty body.
void openDebugWindow(DesktopSlot& slot, server::Request& request, server::Reply& reply);
void openManagementWindow(DesktopSlot& slot, server::Request& request, server::Reply& reply);

// Registers POST "/api/v1/debug", "/api/v1/management" and "/api/v1/debug/export" on `router`;
// the window handlers look the desktop up in `slot` per request. Every export is recorded in
// `audit` with its path; `audit` must outlive the router.
void register_routes(server::Router& router, DesktopSlot& slot, audit::Audit& audit);

}  // namespace lumivar::shell
