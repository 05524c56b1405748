// The HTTP routes of the view library: "/api/v1/views..." and the selected view's files under
// "/view/" (handlers in view_api.h).
#pragma once

#include "app/event_bus.h"
#include "audit/audit.h"
#include "library/view_library.h"
#include "server/router.h"

namespace lumivar::library {

// Registers the routes of "/api/v1/views..." and GET "/view/*". Every change to the library and
// of the current device is recorded in `audit`. The library, the event bus and `audit` must
// outlive the router.
void register_routes(server::Router& router, ViewLibrary& library, EventBus& events,
                     audit::Audit& audit);

}  // namespace lumivar::library
