// The HTTP routes that open the debug and management windows from the interface.
#pragma once

#include "server/http.h"
#include "server/router.h"
#include "shell/desktop.h"

namespace lumivar::shell {

// POST /api/v1/debug and POST /api/v1/management: open the window or bring it forward, then
// answer 200 with an empty body; without a window shell, 500 with an empty body.
void openDebugWindow(DesktopSlot& slot, server::Request& request, server::Reply& reply);
void openManagementWindow(DesktopSlot& slot, server::Request& request, server::Reply& reply);

// Registers both routes on `router`; the handlers look the desktop up in `slot` per request.
void RegisterWindowRoutes(server::Router& router, DesktopSlot& slot);

}  // namespace lumivar::shell
