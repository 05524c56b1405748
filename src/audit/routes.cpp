// The audit trail's route.
#include "audit/routes.h"

#include <charconv>
#include <string>

#include "server/cors.h"
#include "server/reply.h"

namespace lumivar::audit {
namespace {

using server::Response;

// A whole number from a query value; `fallback` when empty, nothing when it is not one.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t fallback) {
  if (text.empty()) {
    return fallback;
  }
  std::uint64_t value = 0;
  // For an unsigned target std::from_chars takes no sign or leading space, so "-1" and "+1" fail.
  // "12x" stops early and is caught by the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Grants access to the shell page first. Otherwise the request must come directly from this
// machine and, if it carries an Origin, that must match its Host.
bool may_read_trail(const server::Request& request) {
  if (server::from_shell_page(request)) {
    return true;
  }
  // Behind a proxy on this machine every request arrives from loopback, so a forwarding header
  // means that the address does not tell where the client is.
  const bool forwarded =
      request.headers.find(server::http::field::forwarded) != request.headers.end() ||
      request.headers.find("X-Forwarded-For") != request.headers.end();
  if (!request.remote_is_loopback || forwarded) {
    return false;
  }
  // Command-line clients usually send no Origin, and browsers commonly omit it on same-origin
  // GETs.
  if (request.headers.find(server::http::field::origin) == request.headers.end()) {
    return true;
  }
  return server::origin_matches_host(request.header("Origin"), request.header("Host"));
}

// The handler keeps a reference to `trail`, which must therefore outlive the routes.
void register_routes(server::Router& router, Trail& trail) {
  router.add(
      server::http::verb::get, "/api/v1/audit",
      [&trail](server::Request& request, server::Reply& reply) {
        if (!may_read_trail(request)) {
          reply.status = server::http::status::forbidden;
          write_response(reply, Response::fail("仅允许在本机或本程序的窗口中查看审计日志"));
          // The refusal becomes an event in the very trail that was asked for.
          trail.record(request_event(request, Category::request, "audit_read_refused",
                                     Outcome::failure, {{"path", request.path}}));
          return;
        }
        const auto since = number(request.form_value("since_id"), 0);
        const auto limit = number(request.form_value("limit"), kDefaultLimit);
        // The null checks must stay in front of the dereferences. A missing since_id counts as 0
        // and a missing limit as kDefaultLimit, but an explicit limit of 0 is refused.
        if (!since || !limit || *limit == 0 || *limit > kLargestLimit) {
          write_response(reply, Response::fail("since_id 应为非负整数，limit 应为1到" +
                                               std::to_string(kLargestLimit) + "的整数"));
          return;
        }
        // Starts as an array, so that a reply without records carries an empty list rather than
        // null.
        json::Value records = json::Value::array();
        for (json::Value& record : trail.newest(*since, static_cast<std::size_t>(*limit))) {
          records.push_back(std::move(record));
        }
        write_response(
            reply,
            Response::ok().with("next_id", trail.next_id()).with("records", std::move(records)));
      });
}

}  // namespace lumivar::audit
