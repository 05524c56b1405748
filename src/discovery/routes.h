// The two HTTP endpoints that list the discovery table.
#pragma once

#include "discovery/table.h"
#include "json/writer.h"
#include "server/http.h"
#include "server/router.h"

namespace lumivar::discovery {

// The whole table as one object: a member per role, sorted by role; an empty list is null.
json::Value discovered_list_json(const Peers& peers);
// The "forwarder" list alone: [] when the role is absent, null when its list is empty.
json::Value forwarder_list_json(const Peers& peers);

// GET /api/v1/discovery/list and GET /api/v1/discovery/forwarders. `table` must outlive the
// handlers.
server::Handler discoveredList(const DiscoveryTable& table);
server::Handler forwarderList(const DiscoveryTable& table);

// Registers both routes on `router`.
void register_routes(server::Router& router, const DiscoveryTable& table);

}  // namespace lumivar::discovery
