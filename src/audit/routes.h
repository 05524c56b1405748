// The audit trail's route: GET "/api/v1/audit", the newest records for the management page.
#pragma once

#include "audit/trail.h"
#include "server/router.h"

namespace lumivar::audit {

// Records answered at most by one request, and without "limit".
inline constexpr std::size_t kLargestLimit = 1000;
inline constexpr std::size_t kDefaultLimit = 100;

// Whether a request may read the trail: the shell's own page, or a client on this computer
// whose Origin, when it sends one, is this server's own (a page in a browser served from here).
// A proxy's forwarding headers mean the client is elsewhere.
bool may_read_trail(const server::Request& request);

// GET "/api/v1/audit?since_id=&limit=": data "records", newest first, the records whose id is
// above "since_id" (default 0), at most "limit" (default kDefaultLimit, at most kLargestLimit);
// and "next_id", the id the next record will get. Refused reads answer 403 and are recorded.
// `trail` must outlive the router.
void register_routes(server::Router& router, Trail& trail);

}  // namespace lumivar::audit
