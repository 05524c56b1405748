// Route matching: precedence of fixed segments, parameters and the catch-all; method fall-through.
#include "server/router.h"

#include <gtest/gtest.h>

namespace lumivar::server {
namespace {

// Registers a table of overlapping patterns and checks which handler a method and path reach,
// which parameters come out, and which settings a route carries. Handlers in the shared table
// write their tag into the fixture, so route() finds the winner by running the handler it was
// given. The settings test instead adds one route at a time to a fresh router and reads the
// settings from the match.
struct Fixture {
  Router router;
  std::string hit;
  Fixture() {
    // The inner lambda keeps the fixture's address, so a Fixture must stay where it was built. The
    // name is copied because the argument is gone once tag returns.
    auto tag = [this](std::string name) { return [this, name](Request&, Reply&) { hit = name; }; };
    // The catch-all goes in first and "/ws/{id}" before "/ws/current", yet the cases expect the
    // more specific pattern to win, so the order of adding must not decide.
    router.add(std::nullopt, "/*", tag("pages"));
    router.add(http::verb::get, "/view/*", tag("view"));
    router.add(std::nullopt, "/ws/{id}", tag("device"));
    router.add(std::nullopt, "/ws/current", tag("current"));
    router.add(http::verb::get, "/api/v1/views", tag("getViews"));
    router.add(http::verb::post, "/api/v1/views", tag("addView"));
    router.add(http::verb::get, "/api/v1/views/change/{uuid}", tag("changeView"));
    router.add(http::verb::post, "/api/v1/debug", tag("openDebugWindow"));
  }
  std::string route(http::verb m, std::string_view path, Router::Match* out = nullptr) {
    // Without this, a handler that wrote nothing would seem to return the tag of the previous
    // call.
    hit.clear();
    auto match = router.match(m, path);
    if (match.handler == nullptr) {
      return "<none>";
    }
    Request req;
    Reply reply;
    (*match.handler)(req, reply);
    // The match is moved out only after its handler has run. When nothing matches, the caller's
    // object keeps its old content.
    if (out) {
      *out = std::move(match);
    }
    return hit;
  }
};

TEST(Router, PrecedenceAndFallThrough) {
  Fixture f;
  struct Case {
    http::verb method;
    const char* path;
    const char* expected;
  } cases[] = {
      {http::verb::get, "/", "pages"},
      {http::verb::get, "/assets/a.js", "pages"},
      {http::verb::get, "/view/", "view"},
      {http::verb::get, "/view/img/a.png", "view"},
      {http::verb::get, "/view", "pages"},
      {http::verb::post, "/view/x", "pages"},
      {http::verb::get, "/ws/current", "current"},
      {http::verb::get, "/ws/abc", "device"},
      {http::verb::get, "/ws/", "pages"},
      {http::verb::get, "/ws/a/b", "pages"},
      {http::verb::get, "/api/v1/views", "getViews"},
      {http::verb::post, "/api/v1/views", "addView"},
      {http::verb::delete_, "/api/v1/views", "pages"},
      {http::verb::get, "/api/v1/debug", "pages"},
      {http::verb::post, "/api/v1/debug", "openDebugWindow"},
      {http::verb::get, "/api/v1/views/change/u-1", "changeView"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.route(c.method, c.path), c.expected) << c.path;
  }
}

TEST(Router, ParametersAndCatchAllRest) {
  Fixture f;
  Router::Match m;
  ASSERT_EQ(f.route(http::verb::get, "/ws/dev-7", &m), "device");
  EXPECT_EQ(m.params.at("id"), "dev-7");
  ASSERT_EQ(f.route(http::verb::get, "/view/img/a.png", &m), "view");
  // The rest is stored under the key "*", without the slash before it.
  EXPECT_EQ(m.params.at("*"), "img/a.png");
  EXPECT_EQ(f.route(http::verb::get, "relative"), "<none>");
}

// Where a route runs and how it refuses: defaults by method and pattern, overrides as given.
TEST(Router, RouteSettingsFollowMethodAndPatternUnlessGiven) {
  struct Case {
    std::optional<http::verb> method;
    const char* pattern;
    RouteOptions options;
    http::verb asked;
    RouteSettings expected;
  };
  const Case cases[] = {
      {http::verb::get, "/api/v1/views", {}, http::verb::get, {Room::read, true, 1u << 20, false}},
      {http::verb::put, "/api/v1/views", {}, http::verb::put, {Room::write, true, 1u << 20, false}},
      {std::nullopt, "/ws/{id}", {}, http::verb::get, {Room::read, false, 1u << 20, false}},
      {http::verb::get, "/metrics", {}, http::verb::get, {Room::read, false, 1u << 20, false}},
      {http::verb::post,
       "/api/v1/upload",
       {.room = Room::import, .body_limit = 4ull << 30, .spill_body = true},
       http::verb::post,
       {Room::import, true, 4ull << 30, true}},
      {http::verb::get,
       "/api/v1/discovery/list",
       {.room = Room::io, .envelope = false},
       http::verb::get,
       {Room::io, false, 1u << 20, false}},
  };
  for (const Case& c : cases) {
    Router router;
    router.add(
        c.method, c.pattern, [](Request&, Reply&) {}, c.options);
    std::string path = c.pattern;
    // Turns the pattern into a path that fits it: "/ws/{id}" becomes "/ws/x". Everything after the
    // brace is dropped, so a parameter has to be the last segment.
    if (auto brace = path.find('{'); brace != std::string::npos) {
      path = path.substr(0, brace) + "x";
    }
    const auto match = router.match(c.asked, path);
    ASSERT_NE(match.settings, nullptr) << c.pattern;
    EXPECT_EQ(match.settings->room, c.expected.room) << c.pattern;
    EXPECT_EQ(match.settings->envelope, c.expected.envelope) << c.pattern;
    EXPECT_EQ(match.settings->body_limit, c.expected.body_limit) << c.pattern;
    EXPECT_EQ(match.settings->spill_body, c.expected.spill_body) << c.pattern;
  }
}

}  // namespace
}  // namespace lumivar::server
