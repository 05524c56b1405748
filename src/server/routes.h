// The server's own route: the version texts.
#pragma once

#include "server/http.h"
#include "server/router.h"

namespace lumivar::server {

// GET /api/v1/version: the build's version texts.
void appVersion(Request& request, Reply& reply);

// Registers GET "/api/v1/version" (served on the I/O threads, without the envelope).
void register_routes(Router& router);

}  // namespace lumivar::server
