// Cross-origin rules of the local server: the allowed origins and the CORS layer.
#pragma once

#include <array>
#include <string_view>

#include "server/http.h"

namespace lumivar::server {

// The window shell's own custom scheme and virtual host; its windows load pages from these.
inline constexpr std::string_view kShellScheme = "lumivar";
inline constexpr std::string_view kShellHost = "lumivar.localhost";

// The allowed origins, in order: five local development servers, the shell's origins and one
// more local port.
inline constexpr std::array<std::string_view, 10> kAllowedOrigins = {
    "http://localhost:3000",
    "http://localhost:5173",
    "http://localhost:8080",
    "http://localhost:8081",
    "http://localhost:8000",
    "lumivar://lumivar.localhost:34115",
    "http://lumivar.localhost",
    "lumivar://lumivar",
    "http://localhost:34115",
    "lumivar://localhost:9245",
};

// True when `origin`, lower-cased, is one of the allowed origins.
bool origin_allowed(std::string_view origin);

// True when `origin` names the same host and port as the request's Host header.
bool origin_matches_host(std::string_view origin, std::string_view host);

// The rule for requests that change state and for WebSocket handshakes: a request without an
// Origin header passes (curl, peers); one with an Origin passes only when that origin is
// allowed or is the server's own.
bool origin_may_act(const Request& request);

// Applies the CORS layer. Returns true when the request was a preflight, which is then fully
// answered in `reply` and must not reach the routes.
bool apply_cors(const Request& request, Reply& reply);

}  // namespace lumivar::server
