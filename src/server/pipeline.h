// The request pipeline: outer middleware, the routes, and the inner middleware around them.
#pragma once

#include "server/http.h"
#include "server/router.h"

namespace lumivar::server {

class Pipeline {
 public:
  // `verbose` adds the outer request logger.
  Pipeline(Router routes, bool verbose);

  // Runs one request through the middleware and the routes and fills `reply`. Never throws;
  // handler failures become status 500. Rethrows AbortReply.
  void handle(Request& request, Reply& reply) const;

 private:
  void run_route(const Handler& handler, Request& request, Reply& reply) const;

  Router routes_;
  bool verbose_;
};

// Sets the no-cache reply headers.
void set_no_cache(Reply& reply);

// True for the nine standard HTTP methods.
bool is_standard_method(std::string_view method);

}  // namespace lumivar::server
