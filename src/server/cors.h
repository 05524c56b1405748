// Cross-origin rules of the local server: the allowed origins and the CORS layer.
#pragma once

#include <array>
#include <string_view>

#include "server/http.h"

namespace lumivar::server {

// The window shell's own custom scheme and virtual host; its windows load pages from these.
inline constexpr std::string_view kShellScheme = "lumivar";
inline constexpr std::string_view kShellHost = "lumivar.localhost";
// The origin of the shell windows' pages (their scheme and host): the operator's own page.
inline constexpr std::string_view kShellPageOrigin = "lumivar://lumivar";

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

// True when `origin` names the same host and port as the request's Host header. A Host without
// a port matches an http or https origin at its scheme's default port (80, 443): behind a TLS
// proxy that passes the browser's Host, the page's origin is "https://name" and the Host "name".
bool origin_matches_host(std::string_view origin, std::string_view host);

// The rule for requests that change state and for WebSocket handshakes: a request without an
// Origin header passes (curl, peers); one with an Origin passes only when that origin is
// allowed or is the server's own.
bool origin_may_act(const Request& request);

// The rule for GET routes that change state, which a page elsewhere can reach with a plain
// link or image: refused when the request carries an Origin that may not act (above), or, without
// an Origin, when the browser marks it "Sec-Fetch-Site: cross-site".
bool cross_site_refused(const Request& request);

// Whether the request comes from the shell's own page on this computer: the only caller that may
// write files through the server.
bool from_shell_page(const Request& request);

// Whether the request comes from a page with an opaque origin (Origin "null"), as the selected
// view's pages have: they are served sandboxed (view_content_policy).
bool from_sandboxed_page(const Request& request);

// The Content-Security-Policy of the selected view's files for a request with this Host header.
// Views are content from outside: their pages run sandboxed, in an origin of their own (so the
// origin rules refuse their requests to the API, and they cannot reach the viewer page's
// document or storage), may load only their own files, and may connect only to this server
// (the device WebSocket). Inline scripts and styles stay allowed: exported views use them.
std::string view_content_policy(std::string_view host_header);

// Applies the CORS layer. Returns true when the request was a preflight, which is then fully
// answered in `reply` and must not reach the routes.
bool apply_cors(const Request& request, Reply& reply);

}  // namespace lumivar::server
