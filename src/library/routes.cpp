// The HTTP routes of the view library.
#include "library/routes.h"

#include <memory>

#include "library/view_api.h"

namespace lumivar::library {

namespace http = server::http;

void register_routes(server::Router& router, ViewLibrary& library, EventBus& events) {
  auto api = std::make_shared<ViewApi>(library, events);
  auto route = [&router, api](http::verb method, std::string_view pattern,
                              void (ViewApi::*handler)(server::Request&, server::Reply&),
                              const server::RouteOptions& options = {}) {
    router.add(
        method, pattern,
        [api, handler](server::Request& request, server::Reply& reply) {
          ((*api).*handler)(request, reply);
        },
        options);
  };
  // View archives: uploads up to 4 GiB, held in a temporary file.
  const server::RouteOptions imports{
      .room = server::Room::import, .body_limit = 4ull << 30, .spill_body = true};
  route(http::verb::get, "/view/*", &ViewApi::dynamicView, {.room = server::Room::io});
  route(http::verb::get, "/api/v1/views", &ViewApi::getViews);
  route(http::verb::post, "/api/v1/views", &ViewApi::addView, imports);
  route(http::verb::delete_, "/api/v1/views", &ViewApi::deleteView);
  route(http::verb::put, "/api/v1/views", &ViewApi::setDefaultView);
  route(http::verb::get, "/api/v1/views/default", &ViewApi::getDefaultView);
  route(http::verb::post, "/api/v1/views/bind_devices", &ViewApi::updateBindDevices);
  route(http::verb::post, "/api/v1/views/refresh_local", &ViewApi::refreshLocalViews,
        {.room = server::Room::import});
  route(http::verb::get, "/api/v1/views/change/{uuid}", &ViewApi::changeView);
  route(http::verb::get, "/api/v1/views/current_info", &ViewApi::currentViewInfo);
}

}  // namespace lumivar::library
