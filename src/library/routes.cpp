// The HTTP routes of the view library.
#include "library/routes.h"

#include <memory>

#include "json/binding.h"
#include "library/view_api.h"

namespace lumivar::library {

namespace http = server::http;

// Binds the paths of the view library to member functions of one ViewApi built over `library` and
// `events`. Plain reads go to the router through `route`, while requests that change something go
// through `recorded`, which wraps the same kind of handler in audit::recorded. Each recorded route
// brings a small function that draws its subject, a JSON object, from the request. The helper
// lambdas refer to each other by reference and are used only during this call; what the router
// keeps are the closures they return.
void register_routes(server::Router& router, ViewLibrary& library, EventBus& events,
                     audit::Audit& audit) {
  auto api = std::make_shared<ViewApi>(library, events);
  // The returned closure holds its own copy of the shared pointer, so the ViewApi lives as long as
  // the last registered handler, well after this function has returned.
  auto handler_of = [api](void (ViewApi::*handler)(server::Request&, server::Reply&)) {
    return [api, handler](server::Request& request, server::Reply& reply) {
      ((*api).*handler)(request, reply);
    };
  };
  auto route = [&router, &handler_of](http::verb method, std::string_view pattern,
                                      void (ViewApi::*handler)(server::Request&, server::Reply&),
                                      const server::RouteOptions& options = {}) {
    router.add(method, pattern, handler_of(handler), options);
  };
  // The routes that change the library or the current device, each recorded with its subject.
  auto recorded = [&router, &handler_of, &audit](
                      http::verb method, std::string_view pattern,
                      void (ViewApi::*handler)(server::Request&, server::Reply&),
                      audit::Category category, std::string_view type, auto subject,
                      const server::RouteOptions& options = {}) {
    router.add(method, pattern,
               audit::recorded(audit, category, type, handler_of(handler), std::move(subject)),
               options);
  };
  using audit::Category;
  auto view_id = [](server::Request& request) {
    return json::Value{{"view_id", request.form_value("id")}};
  };
  auto upload = [](server::Request& request) {
    // A request without a "file" part gives a null pointer and is recorded with an empty name.
    const server::FormFile* file = request.form_file("file");
    return json::Value{{"file", file != nullptr ? std::string(last_element(file->filename)) : ""}};
  };
  auto bindings = [](server::Request& request) {
    // A "view" field that does not parse gives the empty object as subject.
    auto view = json::read<View>(request.form_value("view"));
    if (!view) {
      return json::Value::object();
    }
    json::Value devices = json::Value::array();
    // A view without a device list is recorded with an empty array, so "bound_devices" is present
    // whenever the view parses; devices a and b give ["a","b"].
    for (const std::string& device : view->BoundDevices.value_or(std::vector<std::string>{})) {
      devices.push_back(device);
    }
    return json::Value{{"view_id", view->ID}, {"bound_devices", std::move(devices)}};
  };
  auto nothing = [](server::Request&) { return json::Value::object(); };
  auto device = [](server::Request& request) {
    // The name must match the {uuid} placeholder in the pattern of the change route below.
    return json::Value{{"device", std::string(request.param("uuid"))}};
  };
  // View archives: uploads up to 4 GiB, held in a temporary file.
  const server::RouteOptions imports{
      .room = server::Room::import, .body_limit = 4ull << 30, .spill_body = true};
  route(http::verb::get, "/view/*", &ViewApi::dynamicView, {.room = server::Room::io});
  route(http::verb::get, "/api/v1/views", &ViewApi::getViews);
  recorded(http::verb::post, "/api/v1/views", &ViewApi::addView, Category::config, "view_uploaded",
           upload, imports);
  recorded(http::verb::delete_, "/api/v1/views", &ViewApi::deleteView, Category::config,
           "view_deleted", view_id);
  recorded(http::verb::put, "/api/v1/views", &ViewApi::setDefaultView, Category::config,
           "default_view_changed", view_id);
  route(http::verb::get, "/api/v1/views/default", &ViewApi::getDefaultView);
  recorded(http::verb::post, "/api/v1/views/bind_devices", &ViewApi::updateBindDevices,
           Category::config, "view_bindings_changed", bindings);
  recorded(http::verb::post, "/api/v1/views/refresh_local", &ViewApi::refreshLocalViews,
           Category::config, "views_rescanned", nothing, {.room = server::Room::import});
  // A GET that changes the current device, hence recorded like the writing methods, but under the
  // device category.
  recorded(http::verb::get, "/api/v1/views/change/{uuid}", &ViewApi::changeView, Category::device,
           "current_device_changed", device);
  route(http::verb::get, "/api/v1/views/current_info", &ViewApi::currentViewInfo);
}

}  // namespace lumivar::library
