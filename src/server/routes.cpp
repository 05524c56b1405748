// The server's own route: the version texts.
#include "server/routes.h"

#include <string_view>

#include "json/writer.h"
#include "server/reply.h"

namespace lumivar::server {
namespace {

// Serves fixed version texts as a JSON object through one registered GET route.
constexpr std::string_view kVersion = "v2.0.0-beta.12";
constexpr std::string_view kGitCommit = "6f42766";
constexpr std::string_view kBuildDate = "2024-12-24T08:11:08Z";

}  // namespace

void appVersion(Request&, Reply& reply) {
  // Written as a bare object rather than through Response, so there is no success or message
  // member.
  json::Value v = json::Value::object();
  v["build_date"] = kBuildDate;
  v["git_commit"] = kGitCommit;
  v["version"] = kVersion;
  write_json(reply, v);
}

void register_routes(Router& router) {
  // Both options override defaults: a GET would otherwise run in Room::read, and the "/api/"
  // prefix would turn the envelope on.
  router.add(http::verb::get, "/api/v1/version", appVersion, {.room = Room::io, .envelope = false});
}

}  // namespace lumivar::server
