// The forwarder's HTTP service as plain functions of a request.
#include "forwarder_routes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "form.h"

namespace forwarder_sim {
namespace {

// Mirrors the local server's list of allowed origins; a test checks that they stay equal.
constexpr std::array<std::string_view, 10> kViewerOrigins = {
    "http://localhost:3000",    "http://localhost:5173", "http://localhost:8080",
    "http://localhost:8081",    "http://localhost:8000", "lumivar://lumivar.localhost:34115",
    "http://lumivar.localhost", "lumivar://lumivar",     "http://localhost:34115",
    "lumivar://localhost:9245",
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Empty text is not a number here, and neither is anything with a sign or a blank.
bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The replace handler puts a replacement character where the default one would throw on invalid
// UTF-8. The indent of -1 keeps the JSON on one line.
std::string dump(const nlohmann::ordered_json& value) {
  // Command bodies are whatever a browser sent, not always valid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

HttpResponse json_reply(const nlohmann::ordered_json& value, unsigned status = 200) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = dump(value);
  return response;
}

// The status stays 200 for failures too, so a client has to read "success" to learn the outcome.
HttpResponse envelope(bool success, std::string_view message) {
  nlohmann::ordered_json body;
  body["success"] = success;
  body["message"] = message;
  return json_reply(body);
}

// Vary is added even for refused or missing origins, so that a cache does not hand a reply made
// for one origin to another. The origin is echoed instead of "*", because browsers reject the
// wildcard for requests with credentials.
void add_cors(const HttpRequest& request, HttpResponse& response) {
  response.headers.emplace_back("Vary", "Origin");
  const auto origin = request.header("origin");
  if (origin.empty() || !viewer_origin(origin)) {
    return;
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
}

HttpResponse preflight(const HttpRequest& request) {
  HttpResponse response;
  response.status = 204;
  add_cors(request, response);
  // add_cors has already judged the origin, so its header serves as the answer here. A refused
  // origin still gets 204, but without the permissions, and the browser then blocks the real
  // request.
  if (response.header("Access-Control-Allow-Origin").empty()) {
    return response;
  }
  response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  if (const auto asked = request.header("access-control-request-headers"); !asked.empty()) {
    // Whatever headers the browser asks for are granted by repeating its list.
    response.headers.emplace_back("Access-Control-Allow-Headers", std::string(asked));
  }
  // In seconds: 86400 is one day.
  response.headers.emplace_back("Access-Control-Max-Age", "86400");
  return response;
}

// A form that cannot be parsed is answered before anything is recorded. After that the upload is
// stored first and judged second, so a reply with success false can still have changed the state.
HttpResponse update_alarm_defs(ForwarderState& state, const HttpRequest& request,
                               std::string_view query, std::int64_t now_ms) {
  const auto form = parse_form(request.header("content-type"), request.body, query);
  if (!form) {
    return envelope(false, "malformed form body");
  }
  // A missing name and an empty value look the same from here on: both give an empty string.
  auto value = [&](std::string_view name) {
    const auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };
  AlarmDefsUpload upload{value("uuid"),
                         value("view_id"),
                         value("defs"),
                         std::string(request.header("content-type")),
                         std::string(request.header("origin")),
                         now_ms};
  // Both checks are taken before upload is moved into the state, since its strings must not be
  // relied on afterwards. Text that is not JSON, the empty text included, parses to a discarded
  // value and so is not an array.
  const bool defs_are_list = nlohmann::json::parse(upload.defs, nullptr, false).is_array();
  const bool has_uuid = !upload.uuid.empty();
  // Kept even when incomplete: a test wants to see what the viewer actually sent.
  state.record_alarm_defs(std::move(upload));
  if (!has_uuid) {
    return envelope(false, "uuid is required");
  }
  if (!defs_are_list) {
    return envelope(false, "defs must be a JSON array");
  }
  return envelope(true, "");
}

HttpResponse list_commands(ForwarderState& state, std::string_view query) {
  const auto params = parse_urlencoded(query);
  std::uint64_t after = 0;
  if (const auto it = params.find("after"); it != params.end()) {
    // "after=" and "after=-1" are refused with 400, while leaving the parameter out lists from 0.
    if (!digits(it->second)) {
      return json_reply({{"error", "after must be a whole number"}}, 400);
    }
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), after);
  }
  // Without the parameter an empty device name is passed on.
  const auto device = params.find("device");
  return json_reply(state.commands(after, device == params.end() ? "" : device->second));
}

// POST "/debug/pause" and "/debug/resume" with the form value "device".
HttpResponse pause_device(ForwarderState& state, const HttpRequest& request, std::string_view query,
                          bool paused) {
  const auto form = parse_form(request.header("content-type"), request.body, query);
  // A malformed body and a missing name get the same 400. A name the state does not accept gets
  // 404 below.
  if (!form || !form->contains("device")) {
    return json_reply({{"error", "device is required"}}, 400);
  }
  const std::string& device = form->find("device")->second;
  if (!state.set_paused(device, paused)) {
    return json_reply({{"error", "no such device"}}, 404);
  }
  return json_reply({{"device", device}, {"paused", paused}});
}

// One entry of the routing table. The handler is a plain function pointer, so a lambda used here
// cannot capture anything; what it needs must come through the parameters.
struct Route {
  std::string_view path;
  std::string_view method;
  HttpResponse (*handle)(ForwarderState&, const HttpRequest&, std::string_view query,
                         std::int64_t now_ms);
};

// route compares paths exactly and stops at the first match, so a second entry with the same path
// but another method would not be reached.
const std::array<Route, 8> kRoutes = {{
    {"/mqtt_list", "GET",
     [](ForwarderState& state, const HttpRequest&, std::string_view, std::int64_t) {
       return json_reply(state.device_list());
     }},
    {"/api/v1/alarm/update_defs", "POST", update_alarm_defs},
    {"/debug/last_alarm_defs", "GET",
     [](ForwarderState& state, const HttpRequest&, std::string_view, std::int64_t) {
       return json_reply(state.last_alarm_defs());
     }},
    {"/debug/commands", "GET",
     [](ForwarderState& state, const HttpRequest&, std::string_view query, std::int64_t) {
       return list_commands(state, query);
     }},
    {"/debug/devices", "GET",
     [](ForwarderState& state, const HttpRequest&, std::string_view, std::int64_t) {
       return json_reply(state.devices_debug());
     }},
    {"/debug/status", "GET",
     [](ForwarderState& state, const HttpRequest&, std::string_view, std::int64_t) {
       return json_reply(state.status());
     }},
    {"/debug/pause", "POST",
     [](ForwarderState& state, const HttpRequest& request, std::string_view query, std::int64_t) {
       return pause_device(state, request, query, true);
     }},
    {"/debug/resume", "POST",
     [](ForwarderState& state, const HttpRequest& request, std::string_view query, std::int64_t) {
       return pause_device(state, request, query, false);
     }},
}};

// The target is split at the first '?' before the path is decoded, so an escaped "%3F" stays in
// the path. The query is passed on undecoded, because the form parser has to see the real '&' and
// '=' first.
HttpResponse route(ForwarderState& state, const HttpRequest& request, std::int64_t now_ms) {
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const auto path = percent_decode(target.substr(0, question), false);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  for (const auto& route : kRoutes) {
    if (route.path != path) {
      continue;
    }
    // A known path with the wrong method gets 405 and names the accepted method in Allow; only an
    // unknown path reaches the 404 at the end.
    if (route.method != request.method) {
      auto response = json_reply({{"error", "method not allowed"}}, 405);
      response.headers.emplace_back("Allow", std::string(route.method));
      return response;
    }
    return route.handle(state, request, query, now_ms);
  }
  return json_reply({{"error", "not found"}}, 404);
}

}  // namespace

// Only the asked name is lowered, so the keys of headers must be stored in lower case to be found.
// The view points into the request and is valid only as long as that entry. A missing header and
// an empty one give the same result.
std::string_view HttpRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// Response headers keep the spelling they were added with, so both sides are lowered and the first
// match is returned.
std::string_view HttpResponse::header(std::string_view name) const {
  const auto wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) {
      return value;
    }
  }
  return {};
}

bool viewer_origin(std::string_view origin) {
  const auto wanted = lower(origin);
  if (std::find(kViewerOrigins.begin(), kViewerOrigins.end(), wanted) != kViewerOrigins.end()) {
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    // rfind from position 0 can only match at the start, which makes it a prefix test.
    if (wanted.rfind(scheme, 0) != 0) {
      continue;
    }
    std::string_view host_port = std::string_view(wanted).substr(scheme.size());
    std::string_view host = host_port;
    std::string_view port;
    // The bracketed IPv6 address contains colons itself, so it is cut off by its length of 5
    // before the search for a port colon: "[::1]:8080" gives host "[::1]" and port ":8080".
    if (host_port.rfind("[::1]", 0) == 0) {
      host = host_port.substr(0, 5);
      port = host_port.substr(5);
    } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon);
    }
    // port still carries its colon here. A lone ":" fails because digits refuses empty text, and
    // so does "[::1]x", whose rest does not begin with a colon.
    if (!port.empty() && (port.front() != ':' || !digits(port.substr(1)))) {
      return false;
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  }
  return false;
}

// Entry point for a request. Only an OPTIONS request that names the method it asks for is a
// preflight; other OPTIONS requests go through route like any method. The CORS headers are added
// after routing, so error replies carry them as well and a viewer page can read their text.
HttpResponse handle_request(ForwarderState& state, const HttpRequest& request,
                            std::int64_t now_ms) {
  if (request.method == "OPTIONS" && !request.header("access-control-request-method").empty()) {
    return preflight(request);
  }
  auto response = route(state, request, now_ms);
  add_cors(request, response);
  return response;
}

}  // namespace forwarder_sim
