// The two HTTP endpoints that list the discovery table.
#include "discovery/routes.h"

#include <vector>

#include "server/reply.h"

namespace lumivar::discovery {
namespace {

json::Value list_json(const std::vector<Info>& list) {
  if (list.empty()) {
    return json::Value();
  }
  return json::to_value(list);
}

}  // namespace

json::Value discovered_list_json(const Peers& peers) {
  json::Value out = json::Value::object();
  for (const auto& [role, list] : peers) {
    out[role] = list_json(list);
  }
  return out;
}

json::Value forwarder_list_json(const Peers& peers) {
  auto it = peers.find(kRoleForwarder);
  if (it == peers.end()) {
    return json::Value::array();
  }
  return list_json(it->second);
}

server::Handler discoveredList(const DiscoveryTable& table) {
  return [&table](server::Request& /*request*/, server::Reply& reply) {
    // Written from the copy, after the table's lock is released.
    server::write_json(reply, discovered_list_json(table.Discovered()));
  };
}

server::Handler forwarderList(const DiscoveryTable& table) {
  return [&table](server::Request& /*request*/, server::Reply& reply) {
    server::write_json(reply, forwarder_list_json(table.Discovered()));
  };
}

void register_routes(server::Router& router, const DiscoveryTable& table) {
  // Plain JSON, not the reply envelope.
  router.add(server::http::verb::get, "/api/v1/discovery/list", discoveredList(table),
             {.envelope = false});
  router.add(server::http::verb::get, "/api/v1/discovery/forwarders", forwarderList(table),
             {.envelope = false});
}

}  // namespace lumivar::discovery
