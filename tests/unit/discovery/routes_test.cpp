// The two listing endpoints: bare JSON, roles sorted, null for empty lists, [] for no forwarder.
#include "discovery/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "discovery/discoverer.h"
#include "json/reader.h"
#include "server/router.h"

namespace lumivar::discovery {
namespace {

using namespace std::chrono_literals;

// Drives the listing endpoints without a network: call() finds the handler through the router and
// invokes it directly, and body_of() extracts the text it left in the reply. Tests fill a
// DiscoveryTable through updates or a raw announcement, then compare the JSON. Others hand a Peers
// map straight to the JSON builders to reach shapes a fresh table doesn't have. The marker text
// for other body kinds makes a mismatch readable.
std::string body_of(const server::Reply& reply) {
  const auto* text = std::get_if<std::string>(&reply.body);
  return text != nullptr ? *text : std::string("<not text>");
}

server::Reply call(server::Router& router, std::string_view path) {
  auto match = router.match(server::http::verb::get, path);
  server::Reply reply;
  if (match.handler == nullptr) {
    ADD_FAILURE() << "no route for " << path;
    // ADD_FAILURE doesn't end the test, so a default reply goes back instead of calling a null
    // handler.
    return reply;
  }
  server::Request request;
  request.method = server::http::verb::get;
  request.path = std::string(path);
  (*match.handler)(request, reply);
  return reply;
}

const std::string kBuiltin =
    R"({"role":"forwarder","friendly_name":"","uuid":"","version":"","build_date":"",)"
    R"("runtime":"","address":"127.0.0.1","platform":"","arch":"",)"
    R"("started_on":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z",)"
    R"("hmi_port":"8194","mqtt_port":"1884"})";

TEST(RoutesTest, FreshTableListsTheBuiltinForwarder) {
  DiscoveryTable table;
  server::Router router;
  register_routes(router, table);

  const server::Reply forwarders = call(router, "/api/v1/discovery/forwarders");
  EXPECT_EQ(forwarders.status, server::http::status::ok);
  EXPECT_EQ(forwarders.headers[server::http::field::content_type], "application/json");
  // The endpoint ends its body with a newline, which json::write alone doesn't add.
  EXPECT_EQ(body_of(forwarders), "[" + kBuiltin + "]\n");

  const server::Reply list = call(router, "/api/v1/discovery/list");
  EXPECT_EQ(list.headers[server::http::field::content_type], "application/json");
  EXPECT_EQ(body_of(list), R"({"forwarder":[)" + kBuiltin + "]}\n");
}

TEST(RoutesTest, EmptyRolesAreNullAndRolesAreSorted) {
  // The built-in forwarder replaced by a peer on this machine, then silent: an empty role.
  DiscoveryTable table;
  // One shared time stamp makes the ages exact, so expiry is tested without sleeping.
  const auto received = DiscoveryTable::Clock::now();
  Info local;
  local.Role = "forwarder";
  local.Address = "127.0.0.1";
  table.update(local, received);
  Info viewer;
  viewer.Role = "hmi";
  viewer.Address = "10.0.0.8";
  table.update(viewer, received);
  Info node;
  node.Role = "vorlan";
  node.Address = "10.0.0.9";
  table.update(node, received);
  // At 31 seconds all three peers are dropped, but their roles stay in the table with empty lists.
  table.expire(received + 31s);
  Info fresh;
  fresh.Role = "hmi";
  fresh.Address = "10.0.0.10";
  table.update(fresh);

  server::Router router;
  register_routes(router, table);
  // The role is known but empty, hence null; [] is reserved for a role that was never there.
  EXPECT_EQ(body_of(call(router, "/api/v1/discovery/forwarders")), "null\n");

  const auto list = json::parse_strict(body_of(call(router, "/api/v1/discovery/list")));
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> roles;
  for (const auto& [role, value] : list->items()) {
    roles.push_back(role);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"forwarder", "hmi", "vorlan"}));
  EXPECT_TRUE((*list)["forwarder"].is_null());
  EXPECT_TRUE((*list)["vorlan"].is_null());
  ASSERT_TRUE((*list)["hmi"].is_array());
  ASSERT_EQ((*list)["hmi"].size(), 1u);
  EXPECT_EQ((*list)["hmi"][0]["address"], "10.0.0.10");
  // An empty node list is omitted, unlike an empty role, which is written as null.
  EXPECT_FALSE((*list)["hmi"][0].contains("vnodes"));
}

TEST(RoutesTest, ForwarderListShapes) {
  Info forwarder = builtin_forwarder();
  struct Case {
    const char* name;
    Peers peers;
    std::string json;
  };
  // In "absent_among_others" the record under "vorlan" has the role "forwarder" itself, so the
  // result [] shows that the lookup goes by map key and not by the record's Role.
  const std::vector<Case> cases = {
      {"absent", Peers{}, "[]"},
      {"absent_among_others", Peers{{"hmi", {}}, {"vorlan", {forwarder}}}, "[]"},
      {"empty", Peers{{"forwarder", {}}}, "null"},
      {"one", Peers{{"forwarder", {forwarder}}}, "[" + kBuiltin + "]"},
  };
  for (const auto& c : cases) {
    auto text = json::write(forwarder_list_json(c.peers));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;
  }
  // With no roles at all, the full list is an empty object rather than null.
  auto empty_table = json::write(discovered_list_json(Peers{}));
  ASSERT_TRUE(empty_table);
  EXPECT_EQ(*empty_table, "{}");
}

TEST(RoutesTest, LowerCaseNodesAreListedWithEmptyTexts) {
  DiscoveryTable table;
  // Takes the whole path from datagram text to listing. The payload has no address, so the one
  // listed must come from the second argument.
  handle_announcement(table, "10.0.0.11",
                      R"({"role":"vorlan","uuid":"root-1","vnodes":[{"id":"n1","name":"Press",)"
                      R"("serial":"dev-1"}]})");
  const auto list =
      json::parse_strict(json::write(discovered_list_json(table.Discovered())).value());
  ASSERT_TRUE(list) << list.error();
  const auto& entry = (*list)["vorlan"][0];
  EXPECT_EQ(entry["uuid"], "root-1");
  EXPECT_EQ(entry["address"], "10.0.0.11");
  // The lower-case names don't match, so the node's texts are lost, but the node itself stays and
  // is written with the upper-case names.
  EXPECT_EQ(json::write(entry["vnodes"]).value(), R"([{"ID":"","Name":"","Serial":""}])");
}

}  // namespace
}  // namespace lumivar::discovery
