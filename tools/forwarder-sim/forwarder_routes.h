// The forwarder's HTTP service as plain functions of a request: the device list, the alarm
// definitions upload, the debug read-backs for tests, and the cross-origin answers that let
// the viewer's pages read all of it with credentials.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forwarder_state.h"

namespace forwarder_sim {

struct HttpRequest {
  std::string method;                                       // upper case, as sent
  std::string target;                                       // path and query, as sent
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  std::string body;

  std::string_view header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const;
};

// The origins of the viewer's pages: its windows' own origins and the development servers
// that the viewer's local server admits, plus every page served from the loopback host (the
// viewer's own pages in a browser, at http://127.0.0.1:8149).
bool viewer_origin(std::string_view origin);

HttpResponse handle_request(ForwarderState& state, const HttpRequest& request, std::int64_t now_ms);

}  // namespace forwarder_sim
