// The request pipeline: outer middleware, the routes, and the inner middleware around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/host_rule.h"
#include "server/http.h"
#include "server/router.h"

namespace lumivar::server {

// The requests a pipeline has answered, by the pattern of the route that took them (not the
// path, so that the count of series stays that of the route table) and by status. Counting is
// one relaxed atomic increment; reading gives each count on its own, not a consistent set.
class RequestCounts {
 public:
  // The route of requests that no route took: preflights, refused cross-origin requests,
  // methods outside the standard set and paths nothing matches.
  static constexpr std::string_view kNoRoute = "none";

  struct Entry {
    std::string route;
    unsigned status = 0;
    std::uint64_t count = 0;
  };

  // Every count above zero, routes in the order they were first registered ("none" first),
  // statuses ascending.
  std::vector<Entry> snapshot() const;

  // Takes the router's route patterns; called once by the pipeline, before any request.
  void set_routes(const std::vector<std::string>& patterns);
  // Counts one reply of the route numbered `route` (Router::kNoRoute for none). Statuses
  // outside 100 to 599 cannot be sent and are not counted.
  void count(std::size_t route, unsigned status);

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;

  std::vector<std::string> names_;                        // one per distinct pattern; "none" first
  std::vector<std::size_t> slot_of_;                      // route number to its place in names_
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // names_.size() rows of kStatuses
};

// What the pipeline checks besides the CORS rules, before and after the routes.
struct SiteRules {
  // Requests whose Host header does not name this machine are answered 421, whatever the route.
  HostRule hosts;
  // Patterns of GET routes that change state: cross-site requests to them are refused (403).
  std::vector<std::string> state_changing_gets;
  // The pattern of the route serving outside content (the selected view's files): its replies
  // get view_content_policy and may be read by the views' own sandboxed pages. Empty: none.
  std::string outside_content;
  // Told of every request refused by the rules above (and by the CORS rules), with the kind of
  // refusal; may be empty. Called on the connection's thread: it must not block.
  std::function<void(const Request& request, std::string_view kind)> on_refused;
};

class Pipeline {
 public:
  // `verbose` adds the outer request logger. With `counts`, every answered request is counted
  // there (a WebSocket handed over as status 101).
  Pipeline(Router routes, bool verbose, std::shared_ptr<RequestCounts> counts = nullptr,
           SiteRules rules = {});

  // Runs one request through the middleware and the routes and fills `reply`. Never throws;
  // handler failures become status 500. Rethrows AbortReply.
  void handle(Request& request, Reply& reply) const;

  // How the route that will take the request wants it run; for requests no route takes (which
  // the middleware answers at once) the defaults with Room::io.
  RouteSettings settings_for(const Request& request) const;

  // Tells the site rules' `on_refused` of a refused request: the pipeline's own refusals, and
  // those of the server's caps (a full room, a body past its route's limit).
  void record_refusal(const Request& request, std::string_view kind) const;

 private:
  void run_route(const Handler& handler, Request& request, Reply& reply) const;

  Router routes_;
  bool verbose_;
  std::shared_ptr<RequestCounts> counts_;
  SiteRules rules_;
  std::vector<bool> state_changing_;   // by route number
  std::vector<bool> outside_content_;  // by route number
};

// Sets the no-cache reply headers.
void set_no_cache(Reply& reply);

// True for the nine standard HTTP methods.
bool is_standard_method(std::string_view method);

}  // namespace lumivar::server
