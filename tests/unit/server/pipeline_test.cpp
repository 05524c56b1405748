// The middleware pipeline in process: CORS, origin checks, 405, recovery, request-log counts
// and the requests counted by route pattern and status.
#include "server/pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/cors.h"

namespace lumivar::server {
namespace {

// The method is passed both as a verb and as text, because a nonstandard method has only the text
// to identify it. The Host set here is what the same-origin checks compare an Origin with.
Request make_request(http::verb method, std::string method_text, std::string path) {
  Request r;
  r.method = method;
  r.method_text = std::move(method_text);
  // Copied here and moved on the next line; the other way round, path would be set from a
  // moved-from string.
  r.path = path;
  r.target = std::move(path);
  r.headers.set(http::field::host, "127.0.0.1:8149");
  return r;
}

// Collects every field of one name in order, which indexing cannot do as it gives a single value.
// Fields of the same name sit next to each other in the container, so the walk starts at the first
// and stops at another name. An absent header gives an empty vector.
std::vector<std::string> header_values(const Reply& reply, http::field f) {
  std::vector<std::string> out;
  for (auto it = reply.headers.find(f); it != reply.headers.end() && it->name() == f; ++it) {
    out.emplace_back(it->value());
  }
  return out;
}

// The catch-all route takes any method and any path, so a request refused in these tests was
// refused by a layer of the pipeline and not for want of a route.
Pipeline make_pipeline(bool verbose) {
  Router router;
  router.add(std::nullopt, "/*", [](Request&, Reply& reply) { reply.body = std::string("page"); });
  router.add(http::verb::post, "/api/v1/thing",
             [](Request&, Reply& reply) { reply.body = std::string("done"); });
  router.add(http::verb::get, "/fail", [](Request&, Reply&) { throw std::runtime_error("boom"); });
  return Pipeline(std::move(router), verbose);
}

TEST(Pipeline, NoCacheHeadersAndLogCounts) {
  for (bool verbose : {false, true}) {
    Pipeline p = make_pipeline(verbose);
    Request req = make_request(http::verb::get, "GET", "/x");
    // The pipeline edits the request in place and drops this conditional header, so a handler
    // cannot answer that the client's copy is still current.
    req.headers.set(http::field::if_none_match, "\"abc\"");
    Reply reply;
    p.handle(req, reply);
    // A handled request counts one log line, and verbose mode adds one more. The preflight test
    // below expects one fewer in both modes.
    EXPECT_EQ(reply.log_lines, verbose ? 2 : 1);
    EXPECT_EQ(reply.headers[http::field::cache_control],
              "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    EXPECT_EQ(reply.headers[http::field::expires], "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(reply.headers["X-Accel-Expires"], "0");
    EXPECT_EQ(reply.headers[http::field::pragma], "no-cache");
    EXPECT_TRUE(req.headers.find(http::field::if_none_match) == req.headers.end());
  }
}

TEST(Pipeline, PreflightNeverReachesRoutes) {
  for (bool verbose : {false, true}) {
    Pipeline p = make_pipeline(verbose);
    Request req = make_request(http::verb::options, "OPTIONS", "/api/v1/thing");
    req.headers.set(http::field::origin, "http://evil.example");
    req.headers.set(http::field::access_control_request_method, "POST");
    Reply reply;
    p.handle(req, reply);
    // A preflight is answered before the ordinary request line is logged and before the no-cache
    // headers are set, so both are missing here.
    EXPECT_EQ(reply.log_lines, verbose ? 1 : 0);
    EXPECT_EQ(reply.status, http::status::ok);
    // The Vary fields are present even for a refused origin, since the answer depends on those
    // request headers either way. The status stays 200, and the refusal lies in the missing
    // allow-origin header.
    EXPECT_EQ(header_values(reply, http::field::vary),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                        "Access-Control-Request-Headers"}));
    EXPECT_TRUE(header_values(reply, http::field::access_control_allow_origin).empty());
    EXPECT_TRUE(header_values(reply, http::field::cache_control).empty());
  }
}

TEST(Pipeline, AllowedPreflightEchoesCanonicalHeaders) {
  Pipeline p = make_pipeline(false);
  Request req = make_request(http::verb::options, "OPTIONS", "/api/v1/thing");
  req.headers.set(http::field::origin, "http://localhost:5173");
  // The method and header names are sent in lower case on purpose: the reply must give them in
  // canonical form, with the names joined by a comma and a space.
  req.headers.set(http::field::access_control_request_method, "post");
  req.headers.set(http::field::access_control_request_headers, "content-type,x-csrf-token");
  Reply reply;
  p.handle(req, reply);
  EXPECT_EQ(reply.headers[http::field::access_control_allow_origin], "http://localhost:5173");
  EXPECT_EQ(reply.headers[http::field::access_control_allow_methods], "POST");
  EXPECT_EQ(reply.headers[http::field::access_control_allow_headers], "Content-Type, X-Csrf-Token");
  EXPECT_EQ(reply.headers[http::field::access_control_allow_credentials], "true");
  EXPECT_EQ(reply.headers[http::field::access_control_max_age], "86400");

  Request bad_header = make_request(http::verb::options, "OPTIONS", "/api/v1/thing");
  bad_header.headers.set(http::field::origin, "http://localhost:5173");
  bad_header.headers.set(http::field::access_control_request_method, "POST");
  // One header name outside the allowed set is enough to withhold the approval, although origin
  // and method are both acceptable.
  bad_header.headers.set(http::field::access_control_request_headers, "X-Other");
  Reply refused;
  p.handle(bad_header, refused);
  EXPECT_TRUE(header_values(refused, http::field::access_control_allow_origin).empty());
}

TEST(Pipeline, CrossOriginStateChangeNeedsAllowedOrSameOrigin) {
  Pipeline p = make_pipeline(false);
  struct Case {
    const char* origin;  // nullptr: no Origin header
    http::status expected;
  } cases[] = {
      {nullptr, http::status::ok},
      {"http://localhost:8080", http::status::ok},
      {"HTTP://LOCALHOST:8080", http::status::ok},
      {"http://127.0.0.1:8149", http::status::ok},
      {"http://evil.example", http::status::forbidden},
      {"http://127.0.0.1:9999", http::status::forbidden},
      {"null", http::status::forbidden},
  };
  for (const auto& c : cases) {
    Request req = make_request(http::verb::post, "POST", "/api/v1/thing");
    if (c.origin) {
      req.headers.set(http::field::origin, c.origin);
    }
    Reply reply;
    p.handle(req, reply);
    EXPECT_EQ(reply.status, c.expected) << (c.origin ? c.origin : "(none)");
  }
  // Reading is never refused for its origin.
  Request get = make_request(http::verb::get, "GET", "/x");
  get.headers.set(http::field::origin, "http://evil.example");
  Reply reply;
  p.handle(get, reply);
  EXPECT_EQ(reply.status, http::status::ok);
  EXPECT_EQ(reply.headers[http::field::vary], "Origin");
  // The read is served, but without an allow-origin header, so a browser keeps the answer from the
  // foreign page.
  EXPECT_TRUE(header_values(reply, http::field::access_control_allow_origin).empty());
}

TEST(Pipeline, NonStandardMethodIs405) {
  Pipeline p = make_pipeline(false);
  // The catch-all route would match this path with any method, so the 405 has to come from the
  // method check ahead of the routing.
  Request req = make_request(http::verb::unknown, "FOO", "/");
  Reply reply;
  p.handle(req, reply);
  EXPECT_EQ(reply.status, http::status::method_not_allowed);
  EXPECT_EQ(reply.body_size(), 0u);
}

TEST(Pipeline, HandlerFailureGives500UnlessUpgrade) {
  Pipeline p = make_pipeline(false);
  Request req = make_request(http::verb::get, "GET", "/fail");
  Reply reply;
  p.handle(req, reply);
  EXPECT_EQ(reply.status, http::status::internal_server_error);
  // The exception's text must not reach the client, and the failed request is still logged.
  EXPECT_EQ(reply.body_size(), 0u);
  EXPECT_EQ(reply.log_lines, 1);

  Request up = make_request(http::verb::get, "GET", "/fail");
  // After a failure on a request that asks for an upgrade, the reply keeps its initial status
  // instead of turning into a 500.
  up.headers.set(http::field::connection, "Upgrade");
  Reply up_reply;
  p.handle(up, up_reply);
  EXPECT_EQ(up_reply.status, http::status::ok);
}

TEST(Pipeline, CountsRequestsByRoutePatternAndStatus) {
  Router router;
  router.add(std::nullopt, "/*", [](Request&, Reply& reply) { reply.body = std::string("page"); });
  router.add(http::verb::get, "/api/v1/things", [](Request&, Reply&) {});
  router.add(http::verb::post, "/api/v1/things", [](Request&, Reply&) {});
  router.add(http::verb::get, "/items/{id}",
             [](Request&, Reply& reply) { reply.status = http::status::not_found; });
  router.add(std::nullopt, "/ws/{id}", [](Request&, Reply& reply) {
    // Setting the upgrade callback is what makes the request count as 101; the handler leaves the
    // status alone and the callback is never run here.
    reply.upgrade = [](boost::beast::tcp_stream&&, UpgradeRequest&&) {};
  });
  router.add(http::verb::get, "/fail", [](Request&, Reply&) { throw std::runtime_error("boom"); });
  // Shared with the pipeline, so the test can read the same counters after the requests have gone
  // through.
  auto counts = std::make_shared<RequestCounts>();
  Pipeline p(std::move(router), false, counts);

  struct Sent {
    http::verb method;
    std::string method_text;
    std::string path;
    std::string origin;
  };
  // Ten requests here and the preflight below make eleven, the sum of the expected counts. Both
  // item paths fall under one pattern, and GET and POST on the same path share one entry, as the
  // method is not part of the key.
  const Sent requests[] = {
      {http::verb::get, "GET", "/api/v1/things", ""},
      {http::verb::post, "POST", "/api/v1/things", ""},
      {http::verb::get, "GET", "/items/1", ""},
      {http::verb::get, "GET", "/items/2", ""},
      {http::verb::get, "GET", "/anything/else", ""},
      {http::verb::delete_, "DELETE", "/api/v1/things", ""},  // falls through to "/*"
      {http::verb::get, "GET", "/ws/DEV", ""},
      {http::verb::get, "GET", "/fail", ""},
      {http::verb::unknown, "FOO", "/api/v1/things", ""},
      {http::verb::post, "POST", "/api/v1/things", "http://elsewhere.example"},
  };
  for (const Sent& sent : requests) {
    Request req = make_request(sent.method, sent.method_text, sent.path);
    // An empty origin means the header is left out altogether, which is not the same as sending an
    // empty one.
    if (!sent.origin.empty()) {
      req.headers.set(http::field::origin, sent.origin);
    }
    Reply reply;
    p.handle(req, reply);
  }
  Request preflight = make_request(http::verb::options, "OPTIONS", "/api/v1/things");
  preflight.headers.set(http::field::origin, "http://localhost:3000");
  preflight.headers.set(http::field::access_control_request_method, "POST");
  Reply preflight_reply;
  p.handle(preflight, preflight_reply);

  std::vector<std::string> got;
  for (const auto& entry : counts->snapshot()) {
    got.push_back(entry.route + " " + std::to_string(entry.status) + " " +
                  std::to_string(entry.count));
  }
  // Routes in the order they were registered, "none" first; statuses ascending.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "none 200 1",  // the preflight, answered by the CORS layer
                     "none 403 1",  // a state change from a foreign origin
                     "none 405 1",  // a method outside the standard set
                     "/* 200 2",
                     "/api/v1/things 200 2",
                     "/items/{id} 404 2",
                     "/ws/{id} 101 1",
                     "/fail 500 1",
                 }));
}

TEST(Cors, OriginsMatchAfterLowerCasing) {
  // The port is part of the comparison: the same host with 3001 is not on the list.
  EXPECT_TRUE(origin_allowed("http://LocalHost:3000"));
  EXPECT_FALSE(origin_allowed("http://localhost:3001"));
}

TEST(Cors, OriginMatchesHostByNameAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool matches;
  };
  // The default ports 80 and 443 are filled in only for http and https. With any other scheme a
  // Host without a port never matches, even if the origin spells out port 80. Names are compared
  // whole and without regard to case, so a longer name that merely begins with the host does not
  // match. A trailing slash makes the text no origin at all.
  const Case cases[] = {
      // Explicit ports on both sides, loopback as it always was.
      {"http://127.0.0.1:8149", "127.0.0.1:8149", true},
      {"http://[::1]:8149", "[::1]:8149", true},
      {"http://LOCALHOST:8149", "localhost:8149", true},
      {"http://127.0.0.1:8150", "127.0.0.1:8149", false},
      {"http://localhost:8149", "127.0.0.1:8149", false},
      // A port the origin's scheme implies against a Host that names it.
      {"http://example.org", "example.org:80", true},
      {"https://example.org", "example.org:443", true},
      {"https://example.org", "example.org:80", false},
      // A Host without a port: an origin at its scheme's default port (a TLS proxy passing the
      // browser's Host has "https://name" and "name").
      {"http://example.org", "example.org", true},
      {"https://hmi.plant.example", "hmi.plant.example", true},
      {"https://HMI.plant.example", "hmi.Plant.example", true},
      {"https://hmi.plant.example:443", "hmi.plant.example", true},
      {"http://example.org:80", "example.org", true},
      {"https://hmi.plant.example:8443", "hmi.plant.example", false},
      {"https://example.org:80", "example.org", false},
      {"http://example.org:443", "example.org", false},
      {"http://example.org:8149", "example.org", false},
      {"lumivar://example.org", "example.org", false},
      {"lumivar://example.org:80", "example.org", false},
      {"https://evil.example", "hmi.plant.example", false},
      {"https://hmi.plant.example.evil", "hmi.plant.example", false},
      {"https://[::1]", "[::1]", true},
      // Not an origin, or no Host.
      {"null", "example.org", false},
      {"https://example.org/", "example.org", false},
      {"https://example.org", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_matches_host(c.origin, c.host), c.matches) << c.origin << " / " << c.host;
  }
}

}  // namespace
}  // namespace lumivar::server
