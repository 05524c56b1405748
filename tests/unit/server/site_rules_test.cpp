// What the pipeline checks beyond CORS: the Host header, cross-site requests to GET routes that
// change state, the policy of outside content; and the parts of a request log line that come
// from the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "server/cors.h"
#include "server/host_rule.h"
#include "server/pipeline.h"
#include "server/request_log.h"

namespace lumivar::server {
namespace {

// Sends Host, Origin and Sec-Fetch-Site headers through the host rule and a small pipeline, then
// checks the content policy and the log text on their own. The pipeline tests build a request with
// make_request, pass it to handle() and compare status, body and headers. A request without a Host
// gets a loopback one, so that a test of another rule is not stopped by the host check.
std::string this_host_name() {
  std::array<char, 256> name{};
  // One byte less than the buffer is offered, so the zero at the end stays even if a long name is
  // cut off without a terminator.
  EXPECT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  return name.data();
}

TEST(HostRule, NamesOfThisMachinePass) {
  const HostRule rule({"Panel.Plant.Example", " 10.9.8.7 ", "[fd00::5]:8149", ""});
  const std::string host = this_host_name();
  // An empty Host passes, as do the whole 127.x.x.x range, the IPv4-mapped loopback address and
  // names under localhost.
  for (const std::string& good :
       {std::string(), std::string("127.0.0.1:8149"), std::string("127.0.0.1"),
        std::string("127.8.9.10:1"), std::string("localhost:8149"), std::string("LOCALHOST"),
        std::string("localhost.:8149"), std::string("lumivar.localhost"), std::string("[::1]:8149"),
        std::string("[::ffff:127.0.0.1]:8149"), std::string("panel.plant.example:8149"),
        std::string("10.9.8.7:80"), std::string("[fd00::5]"), host, host + ":8149"}) {
    EXPECT_TRUE(rule.allows(good)) << good;
  }
  // Names must match whole: "localhost.evil" only starts like a good one, and "plant.example" is
  // just the parent of a listed one. IPv6 needs both brackets, and ":8149" is refused although an
  // entirely empty Host passes.
  for (const std::string& bad :
       {std::string("evil.example:8149"), std::string("evil.example"),
        std::string("localhost.evil"), std::string("127.0.0.1.evil.example"),
        std::string("8.8.8.8:8149"), std::string("plant.example"), std::string("::1"),
        std::string("[::1"), std::string("[::1]x"), std::string(":8149"), std::string("10.9.8.6"),
        std::string("evil\"x:8149")}) {
    EXPECT_FALSE(rule.allows(bad)) << bad;
  }
}

TEST(HostRule, ACopyKeepsTheExtraNames) {
  const HostRule rule({"[fd00::5]", "panel.example"});
  const HostRule copy = rule;
  EXPECT_TRUE(copy.allows("[fd00::5]:8149"));
  EXPECT_TRUE(copy.allows("panel.example"));
}

TEST(HostRule, TheSettingListsNamesSeparatedByCommas) {
  // The space, the port and the empty items after the last name must do no harm; a null setting
  // adds no names.
  const HostRule rule = HostRule::from_setting("a.example, b.example:8149,,");
  EXPECT_TRUE(rule.allows("a.example:8149"));
  EXPECT_TRUE(rule.allows("b.example"));
  EXPECT_FALSE(rule.allows("c.example"));
  EXPECT_FALSE(HostRule::from_setting(nullptr).allows("a.example"));
}

Request make_request(http::verb method, std::string path, http::fields headers = {}) {
  Request r;
  r.method = method;
  r.method_text = std::string(http::to_string(method));
  // The path is copied here and moved only on the next line; the other way round, r.path would be
  // filled from a moved-from string.
  r.path = path;
  r.target = std::move(path);
  r.headers = std::move(headers);
  if (r.headers.find(http::field::host) == r.headers.end()) {
    r.headers.set(http::field::host, "127.0.0.1:8149");
  }
  return r;
}

http::fields fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields out;
  for (const auto& [name, value] : list) {
    // insert keeps a name that is given twice as two fields, where set would replace the first.
    out.insert(name, value);
  }
  return out;
}

class SiteRulesTest : public ::testing::Test {
 protected:
  SiteRulesTest() : pipeline_(make_router(), false, nullptr, rules()) {}

  static Router make_router() {
    Router router;
    // The handler keeps only the pointer, which is enough because the callers pass string
    // literals, and those live as long as the program.
    auto text = [](const char* body) {
      return [body](Request&, Reply& reply) { reply.body = std::string(body); };
    };
    router.add(std::nullopt, "/*", text("page"));
    router.add(http::verb::get, "/change/{id}", text("changed"));
    router.add(http::verb::get, "/read", text("read"));
    router.add(http::verb::get, "/view/*", text("view"));
    return router;
  }
  // Both path settings repeat the pattern text used in make_router, not a request path:
  // "/change/{id}" is what covers a request for /change/1. This function and make_router are
  // static because they run while pipeline_ is still being built.
  static SiteRules rules() {
    return SiteRules{.hosts = HostRule({"panel.example"}),
                     .state_changing_gets = {"/change/{id}"},
                     .outside_content = "/view/*"};
  }

  Reply handle(Request request) {
    Reply reply;
    pipeline_.handle(request, reply);
    return reply;
  }
  std::string body(const Reply& reply) {
    // A body of another kind gives an empty string, so the comparison in the test fails instead of
    // std::get throwing.
    const auto* text = std::get_if<std::string>(&reply.body);
    return text ? *text : "";
  }

  Pipeline pipeline_;
};

TEST_F(SiteRulesTest, AForeignHostIsMisdirectedOnEveryRouteAndMethod) {
  for (const char* path : {"/", "/read", "/change/1", "/view/", "/ws/current", "/ws/x"}) {
    for (http::verb method : {http::verb::get, http::verb::post, http::verb::options}) {
      const Reply reply = handle(make_request(
          method, path,
          fields({{"Host", "evil.example:8149"}, {"Origin", "http://evil.example:8149"}})));
      EXPECT_EQ(reply.status, http::status::misdirected_request) << path;
      EXPECT_EQ(body(reply),
                "421 Misdirected Request: the Host header does not name this machine\n");
    }
    EXPECT_EQ(
        handle(make_request(http::verb::get, path, fields({{"Host", "panel.example"}}))).status,
        http::status::ok)
        << path;
  }
}

TEST_F(SiteRulesTest, CrossSiteRequestsToGetsThatChangeStateAreRefused) {
  struct Case {
    http::fields headers;
    bool refused;
  };
  // A foreign Origin refuses even when Sec-Fetch-Site says same-origin, and an allowed Origin
  // passes even when it says cross-site. Without an Origin, only cross-site refuses, in any letter
  // case. With neither header the request passes.
  const Case cases[] = {
      {fields({}), false},
      {fields({{"Sec-Fetch-Site", "same-origin"}}), false},
      {fields({{"Sec-Fetch-Site", "same-site"}}), false},
      {fields({{"Sec-Fetch-Site", "none"}}), false},
      {fields({{"Sec-Fetch-Site", "cross-site"}}), true},
      {fields({{"Sec-Fetch-Site", "Cross-Site"}}), true},
      {fields({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "lumivar://lumivar"}}), false},
      {fields({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:5173"}}), false},
      {fields({{"Origin", "http://127.0.0.1:8149"}}), false},
      {fields({{"Origin", "http://evil.example"}}), true},
      {fields({{"Origin", "null"}}), true},
      {fields({{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Reply changed = handle(make_request(http::verb::get, "/change/1", c.headers));
    EXPECT_EQ(changed.status, c.refused ? http::status::forbidden : http::status::ok)
        << "case " << i;
    EXPECT_EQ(body(changed), c.refused ? "403 Forbidden: cross-site request refused\n" : "changed");
    // Other GET routes are not affected.
    EXPECT_EQ(body(handle(make_request(http::verb::get, "/read", c.headers))), "read");
  }
}

TEST_F(SiteRulesTest, OutsideContentIsSandboxedAndReadableByItsOwnPages) {
  const Reply view = handle(make_request(http::verb::get, "/view/index.html"));
  // An absent header reads as an empty string here, so a missing policy shows up as a mismatch on
  // the next line. The expected policy is built from the Host that make_request fills in.
  const std::string policy(view.headers["Content-Security-Policy"]);
  EXPECT_EQ(policy, view_content_policy("127.0.0.1:8149"));
  // The sandbox does not grant allow-same-origin, so the page has an opaque origin and even
  // fetching its own files is a cross-origin request. The star lets it read them.
  EXPECT_EQ(view.headers[http::field::access_control_allow_origin], "*");
  // An allowed origin keeps its own answer.
  const Reply framed = handle(
      make_request(http::verb::get, "/view/", fields({{"Origin", "http://localhost:5173"}})));
  EXPECT_EQ(framed.headers[http::field::access_control_allow_origin], "http://localhost:5173");
  EXPECT_EQ(handle(make_request(http::verb::get, "/read")).headers.count("Content-Security-Policy"),
            0u);
}

TEST(ViewContentPolicy, SandboxesAndKeepsTheSocketAndOwnFiles) {
  const std::string policy = view_content_policy("127.0.0.1:8149");
  // Most parts include the closing semicolon, so an additional source at the end of a directive
  // would fail the test too.
  for (const char* part :
       {"sandbox allow-scripts allow-forms allow-modals allow-downloads;",
        "default-src 'self' http://127.0.0.1:8149 data: blob: 'unsafe-inline' 'unsafe-eval';",
        "connect-src 'self' http://127.0.0.1:8149 ws://127.0.0.1:8149;", "object-src 'none';",
        "base-uri 'self';", "form-action 'none';",
        "frame-ancestors 'self' http://127.0.0.1:8149 lumivar: http://localhost:* "
        "http://lumivar.localhost"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << "\n" << policy;
  }
  // Together with allow-scripts this token would let the page run with the server's own origin.
  EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos);
  // A Host of other characters is never repeated into the header.
  EXPECT_EQ(view_content_policy("a; script-src *").find("script-src"), std::string::npos);
  EXPECT_EQ(view_content_policy("").find("http://;"), std::string::npos);
}

TEST(RequestLog, SecretQueryValuesAreHidden) {
  // Names are compared after decoding but logged as sent: "pass%77ord" is password, while "to+ken"
  // is "to ken" and stays visible. The match is exact, so "passwords" and "Password" are left
  // alone. A value runs to the next "&", so "a=b;c" is hidden whole, and an empty value also
  // becomes "***".
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/version", "/api/v1/version"},
      {"/x?password=abc", "/x?password=***"},
      {"/x?a=1&token=t0k&b=2", "/x?a=1&token=***&b=2"},
      {"/x?old_password=o&new_password=n", "/x?old_password=***&new_password=***"},
      {"/x?pass%77ord=abc&to+ken=1", "/x?pass%77ord=***&to+ken=1"},
      {"/x?password&password=&passwords=x", "/x?password&password=***&passwords=x"},
      {"/x?Password=abc&&", "/x?Password=abc&&"},
      {"/x?token=a=b;c", "/x?token=***"},
      {"http://h/x?token=1", "http://h/x?token=***"},
      {"/x?", "/x?"},
  };
  for (const auto& [target, logged] : cases) {
    EXPECT_EQ(redacted_target(target), logged) << target;
  }
}

TEST(RequestLog, TheHostCannotEndTheQuotedRequest) {
  EXPECT_EQ(logged_host("127.0.0.1:8149"), "127.0.0.1:8149");
  // The raw quote would close the quoted request and the newline would end the log line. Both must
  // come out escaped, and so must the backslash, or an escape could not be told from the same
  // characters sent by the client.
  EXPECT_EQ(logged_host("x\" from 6.6.6.6 - 200 0B in 1ms\n\""),
            "x\\\" from 6.6.6.6 - 200 0B in 1ms\\n\\\"");
  EXPECT_EQ(logged_host("a\\b\x01"), "a\\\\b\\x01");
}

}  // namespace
}  // namespace lumivar::server
