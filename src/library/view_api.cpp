// The HTTP routes of the view library.
#include "library/view_api.h"

#include <cctype>
#include <memory>
#include <string>

#include "app/logger.h"
#include "json/binding.h"
#include "library/selected.h"
#include "server/file_server.h"
#include "server/reply.h"

namespace lumivar::library {
namespace {

namespace http = server::http;
using server::Response;

constexpr std::string_view kIdRequired = "ID不能为空";
constexpr std::string_view kDataRequired = "数据不能为空";
constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoFilePart = "no such file";

// Compares only the media type: everything from the first ';' is cut off, spaces left before it
// are trimmed, and case is ignored. "Multipart/Form-Data ; boundary=x" becomes
// "Multipart/Form-Data" and matches. Without a ';', find gives npos and substr keeps the whole
// value.
bool is_multipart(const server::Request& request) {
  std::string_view type = request.header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.remove_suffix(1);
  }
  // Equal lengths are settled first because the loop below indexes the literal with positions
  // taken from `type`.
  if (type.size() != std::string_view("multipart/form-data").size()) {
    return false;
  }
  for (std::size_t i = 0; i < type.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char holding a
    // non-ASCII byte can have.
    if (std::tolower(static_cast<unsigned char>(type[i])) != "multipart/form-data"[i]) {
      return false;
    }
  }
  return true;
}

// A form that cannot be decoded would only show up as a missing field, so the handlers that
// read fields answer its error where they would answer the missing field. False when the form
// was decoded.
bool refuse_undecodable_form(server::Request& request, server::Reply& reply,
                             std::string_view what) {
  // An empty error text means the form was decoded. When this function returns true the reply has
  // already been written, so the caller must return without writing another.
  const std::string& error = request.form_error();
  if (error.empty()) {
    return false;
  }
  log::error("Error reading " + std::string(what) + " from request: " + error);
  write_response(reply, Response::fail(error));
  return true;
}

json::Value views_json(const std::vector<View>& views) {
  // Started as an array explicitly, so that a library without views is answered with [] and not
  // null.
  json::Value list = json::Value::array();
  for (const View& view : views) {
    list.push_back(json::to_value(view));
  }
  return list;
}

}  // namespace

// Both separators count, whatever system the browser runs on: "C:\views\a.zip" and "views/a.zip"
// both give "a.zip". A name that ends in a separator gives an empty result. The result points into
// the characters of `name` and must not outlive them.
std::string_view last_element(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void ViewApi::reload_windows() {
  // The payload is a null JSON value; the event's name carries the whole message.
  events_.Emit(kReloadWindow, nlohmann::ordered_json());
}

void ViewApi::getViews(server::Request&, server::Reply& reply) {
  auto views = library_.GetViews();
  if (!views) {
    write_response(reply, Response::fail(views.error()));
    return;
  }
  Response response = Response::ok().with("views", views_json(*views));
  // Failing to get the default view does not fail the listing: "default_view_id" is then left out,
  // and the page has to cope with its absence.
  if (auto default_view = library_.GetDefaultView(); default_view) {
    response.with("default_view_id", default_view->ID);
  }
  write_response(reply, response);
}

void ViewApi::addView(server::Request& request, server::Reply& reply) {
  const server::FormFile* file = request.form_file("file");
  if (file == nullptr) {
    // The most specific cause wins. A decoding error comes first, since it also makes the field
    // look missing; then a body of another type, such as application/json; only a proper multipart
    // form without the field is answered with "no such file".
    std::string error = !request.form_error().empty() ? request.form_error()
                        : !is_multipart(request)      ? std::string(kNotMultipart)
                                                      : std::string(kNoFilePart);
    log::error("Error reading HMI file content from request: " + error);
    reply.status = http::status::bad_request;
    write_response(reply, Response::fail(error));
    return;
  }
  // An upload that was spilled to disk is handed over by its path, so it need not be loaded into
  // memory here; a smaller one is taken from the request's own buffer.
  const ArchiveInput content =
      file->spilled() ? ArchiveInput::File(file->temp_path) : ArchiveInput::Memory(file->data);
  if (auto added = library_.AddView(last_element(file->filename), content); !added) {
    // A busy importer is told apart by comparing the error text with kImportsBusy, so that text
    // must reach this point unchanged. It gives 503, which tells the client that trying again
    // later makes sense; other failures give 500.
    reply.status = added.error() == kImportsBusy ? http::status::service_unavailable
                                                 : http::status::internal_server_error;
    write_response(reply, Response::fail(added.error()));
    return;
  }
  reload_windows();
  write_response(reply, Response::ok());
}

void ViewApi::deleteView(server::Request& request, server::Reply& reply) {
  if (refuse_undecodable_form(request, reply, "the view id")) {
    return;
  }
  // An absent field and an empty one are treated alike: both are refused before the library is
  // called.
  const std::string id = request.form_value("id");
  if (id.empty()) {
    write_response(reply, Response::fail(std::string(kIdRequired)));
    return;
  }
  if (auto deleted = library_.DeleteView(id); !deleted) {
    write_response(reply, Response::fail(deleted.error()));
    return;
  }
  reload_windows();
  write_response(reply, Response::ok());
}

void ViewApi::setDefaultView(server::Request& request, server::Reply& reply) {
  if (refuse_undecodable_form(request, reply, "the view id")) {
    return;
  }
  const std::string id = request.form_value("id");
  if (id.empty()) {
    write_response(reply, Response::fail(std::string(kIdRequired)));
    return;
  }
  if (auto stored = library_.SetDefaultView(id); !stored) {
    write_response(reply, Response::fail(stored.error()));
    return;
  }
  reload_windows();
  write_response(reply, Response::ok());
}

void ViewApi::getDefaultView(server::Request&, server::Reply& reply) {
  auto view = library_.GetDefaultView();
  if (!view) {
    write_response(reply, Response::fail(view.error()));
    return;
  }
  write_response(reply, Response::ok().with("default_view", json::to_value(*view)));
}

void ViewApi::updateBindDevices(server::Request& request, server::Reply& reply) {
  if (refuse_undecodable_form(request, reply, "the bound devices")) {
    return;
  }
  const std::string text = request.form_value("view");
  if (text.empty()) {
    write_response(reply, Response::fail(std::string(kDataRequired)));
    return;
  }
  // The form field carries a whole view as JSON, but only its ID and BoundDevices are passed on.
  // Changes to other members in that JSON have no effect here.
  auto view = json::read<View>(text);
  if (!view) {
    write_response(reply, Response::fail(view.error()));
    return;
  }
  if (auto updated = library_.UpdateBindDevices(view->ID, view->BoundDevices); !updated) {
    write_response(reply, Response::fail(updated.error()));
    return;
  }
  reload_windows();
  write_response(reply, Response::ok());
}

void ViewApi::refreshLocalViews(server::Request&, server::Reply& reply) {
  library_.ScanLocalViews();
  reload_windows();
  write_response(reply, Response::ok());
}

void ViewApi::changeView(server::Request& request, server::Reply& reply) {
  // Pages are reloaded only when the library answers true. The reply is a success in either case,
  // so selecting the same device repeatedly need not make the windows reload.
  if (library_.SetCurrentDeviceId(request.param("uuid"))) {
    reload_windows();
  }
  write_response(reply, Response::ok());
}

void ViewApi::currentViewInfo(server::Request&, server::Reply& reply) {
  // Both descriptions are fetched before anything is written, so a failure in either gives a plain
  // error and not half an answer.
  auto meta_info = GetSelectedViewMetaInfo(library_);
  if (!meta_info) {
    write_response(reply, Response::fail(meta_info.error()));
    return;
  }
  auto alarms = GetSelectedViewAlarmDefinitions(library_);
  if (!alarms) {
    write_response(reply, Response::fail(alarms.error()));
    return;
  }
  write_response(reply, Response::ok()
                            .with("alarm_definitions", json::to_value(*alarms))
                            .with("view_info", json::to_value(*meta_info)));
}

void ViewApi::dynamicView(server::Request& request, server::Reply& reply) {
  // The directory is read anew (from hmi.db, off the I/O thread) only after a change.
  auto known = selected_.Known();
  // There are two levels here: `known` says whether an answer is at hand, and the value inside it
  // may itself be empty, which means there is no directory to serve and ends in a 404.
  if (!known) {
    // Must come before Read(), which goes to the database and would otherwise hold up the other
    // connections served by the I/O thread.
    server::leave_io_thread(request);
    known = selected_.Read();
  }
  const auto& dir = *known;
  if (!dir) {
    server::write_not_found(reply);
    return;
  }
  // "/view/img/a.png" is img/a.png inside the view's directory.
  std::string_view rest = std::string_view(request.path).substr(std::string_view("/view").size());
  // All leading slashes have to go: joining a path with an absolute one discards the left side, so
  // "/img/a.png" would replace the view's directory instead of extending it.
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  server::serve_file(request, reply, *dir / std::string(rest));
}

}  // namespace lumivar::library
