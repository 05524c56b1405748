// The CORS layer: preflight answers, the headers of simple requests, and origin checks.
#include "server/cors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace lumivar::server {
namespace {

// Decides which pages of other origins may use the server, and tells browsers so. One group of
// functions reads the Origin, Host, Sec-Fetch-Site and forwarding headers of a request and returns
// a verdict without touching the reply. The CORS layer writes reply headers instead and answers
// preflights itself, so it has to run before routing. It does not block an ordinary request,
// whatever its origin; that takes one of the verdict functions. Nothing here keeps state between
// calls.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has, and would run past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "DELETE", "PUT",
                                                             "OPTIONS"};
constexpr std::array<std::string_view, 5> kAllowedHeaders = {
    "Accept", "Authorization", "Content-Type", "X-CSRF-Token", "Origin"};

// The canonical MIME form of a header name: "content-type" -> "Content-Type".
std::string canonical_header(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Only a dash raises the next letter, so "X-CSRF-Token" becomes "X-Csrf-Token". Comparisons
    // with kAllowedHeaders must therefore ignore case.
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> requested_headers(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The start may equal the size, after a trailing comma or for an empty value; the item is then
  // empty, is skipped, and the loop ends at the missing comma.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view item = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (!item.empty()) {
      out.push_back(canonical_header(item));
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Compares case-sensitively, so a caller that wants "delete" accepted must upper-case it first.
bool method_allowed(std::string_view method) {
  return std::any_of(kAllowedMethods.begin(), kAllowedMethods.end(),
                     [&](std::string_view m) { return m == method; });
}

// The port a scheme implies when an address names none ("" for schemes without one).
std::string default_port(std::string_view scheme) {
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// Splits "scheme://host[:port]" into host and port, filling in the scheme's default port, and
// gives that default port too.
bool split_origin(std::string_view origin, std::string& host, std::string& port,
                  std::string& scheme_port) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) {
    return false;
  }
  // For a scheme other than http and https this stays empty, which later keeps such an origin from
  // matching a Host without a port.
  scheme_port = default_port(lower(origin.substr(0, sep)));
  std::string_view rest = origin.substr(sep + 3);
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    return false;
  }
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = lower(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = lower(rest);
    port = scheme_port;
  }
  return true;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  std::string l = lower(origin);
  return std::any_of(kAllowedOrigins.begin(), kAllowedOrigins.end(),
                     [&](std::string_view o) { return o == l; });
}

bool origin_matches_host(std::string_view origin, std::string_view host_header) {
  std::string ohost, oport, scheme_port;
  if (!split_origin(origin, ohost, oport, scheme_port) || host_header.empty()) {
    return false;
  }
  auto colon = host_header.rfind(':');
  if (colon != std::string_view::npos && host_header.find(']', colon) == std::string_view::npos) {
    return ohost == lower(host_header.substr(0, colon)) && oport == host_header.substr(colon + 1);
  }
  // A Host without a port: the client's scheme implied it. That is 80 for a request straight to
  // this server, 443 behind a TLS proxy that passes the browser's Host on; either way an origin
  // at its scheme's own port on that host is the page's own.
  return ohost == lower(host_header) && !scheme_port.empty() && oport == scheme_port;
}

bool origin_may_act(const Request& request) {
  auto it = request.headers.find(http::field::origin);
  // Tests for presence, not for an empty value: an Origin header that is there but empty goes on
  // to the checks below and fails both.
  if (it == request.headers.end()) {
    return true;
  }
  std::string_view origin = it->value();
  return origin_allowed(origin) || origin_matches_host(origin, request.header("Host"));
}

bool cross_site_refused(const Request& request) {
  if (request.headers.find(http::field::origin) != request.headers.end()) {
    return !origin_may_act(request);
  }
  // Reached only without an Origin. A request from an allowed origin therefore passes even if the
  // browser marks it cross-site.
  return iequals(request.header("Sec-Fetch-Site"), "cross-site");
}

bool from_shell_page(const Request& request) {
  // A request relayed by a proxy on this machine arrives from loopback too; the shell never
  // sends forwarding headers, so their presence means the client is elsewhere.
  const bool forwarded = request.headers.find(http::field::forwarded) != request.headers.end() ||
                         request.headers.find("X-Forwarded-For") != request.headers.end();
  return request.remote_is_loopback && !forwarded &&
         request.headers.find(http::field::origin) != request.headers.end() &&
         iequals(request.header("Origin"), kShellPageOrigin);
}

bool from_sandboxed_page(const Request& request) {
  return request.header("Origin") == "null";
}

std::string view_content_policy(std::string_view host_header) {
  // The server's own origin spelt out beside 'self', which browsers resolve differently for a
  // sandboxed page; only a Host of plain name characters is repeated into the header.
  const bool plain =
      !host_header.empty() &&
      std::all_of(host_header.begin(), host_header.end(), [](unsigned char c) {
        // Leaves out spaces, semicolons and quotes, so a Host value cannot end a directive or add
        // a source to the policy.
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
      });
  const std::string own = plain ? " http://" + std::string(host_header) : "";
  const std::string socket = plain ? " ws://" + std::string(host_header) : "";
  // Without allow-same-origin the page gets an opaque origin and sends Origin "null", which
  // from_sandboxed_page looks for and origin_may_act refuses. Adding that token would undo the
  // separation.
  std::string policy = "sandbox allow-scripts allow-forms allow-modals allow-downloads; ";
  policy += "default-src 'self'" + own + " data: blob: 'unsafe-inline' 'unsafe-eval'; ";
  policy += "connect-src 'self'" + own + socket + "; ";
  policy += "object-src 'none'; base-uri 'self'; form-action 'none'; ";
  policy += "frame-ancestors 'self'" + own + " " + std::string(kShellScheme) +
            ": http://localhost:* http://" + std::string(kShellHost);
  return policy;
}

bool apply_cors(const Request& request, Reply& reply) {
  std::string_view origin = request.header("Origin");
  bool has_origin = request.headers.find(http::field::origin) != request.headers.end();
  std::string_view requested_method = request.header("Access-Control-Request-Method");
  // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to the
  // routes.
  bool preflight =
      request.method == http::verb::options &&
      request.headers.find(http::field::access_control_request_method) != request.headers.end();
  if (preflight) {
    // Set before the verdict, so that a cache keeps refusals apart by origin as well. Uses insert
    // because set would replace the previous Vary field.
    reply.headers.insert(http::field::vary, "Origin");
    reply.headers.insert(http::field::vary, "Access-Control-Request-Method");
    reply.headers.insert(http::field::vary, "Access-Control-Request-Headers");
    // A refused preflight gets this status too; the browser blocks the request because the allow
    // headers are absent.
    reply.status = http::status::ok;
    reply.body = std::string();
    std::string upper_method(requested_method);
    std::transform(upper_method.begin(), upper_method.end(), upper_method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto headers = requested_headers(request.header("Access-Control-Request-Headers"));
    bool headers_ok = std::all_of(headers.begin(), headers.end(), [](const std::string& h) {
      return std::any_of(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                         [&](std::string_view a) { return iequals(a, h); });
    });
    // With no requested headers, headers_ok is true, as all_of holds for an empty list.
    if (has_origin && origin_allowed(origin) && method_allowed(upper_method) && headers_ok) {
      // Repeats the origin instead of "*", which browsers reject for requests with credentials.
      reply.headers.set(http::field::access_control_allow_origin, origin);
      reply.headers.set(http::field::access_control_allow_methods, upper_method);
      if (!headers.empty()) {
        std::string joined;
        for (const auto& h : headers) {
          if (!joined.empty()) {
            joined += ", ";
          }
          joined += h;
        }
        reply.headers.set(http::field::access_control_allow_headers, joined);
      }
      reply.headers.set(http::field::access_control_allow_credentials, "true");
      reply.headers.set(http::field::access_control_max_age, "86400");
    }
    return true;
  }
  reply.headers.insert(http::field::vary, "Origin");
  // Here the method is compared as sent. If the test fails, the reply just lacks the allow headers
  // and the request still reaches the routes.
  if (has_origin && origin_allowed(origin) && method_allowed(request.method_text)) {
    reply.headers.set(http::field::access_control_allow_origin, origin);
    reply.headers.set(http::field::access_control_expose_headers, "Link");
    reply.headers.set(http::field::access_control_allow_credentials, "true");
  }
  return false;
}

}  // namespace lumivar::server
