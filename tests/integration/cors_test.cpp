// Cross-origin behaviour of the server: which origins are admitted, preflight replies, and the
// headers added to cross-origin requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cors.h"
#include "support/app_process.h"
#include "support/http_client.h"

namespace lumivar::test {
namespace {

using Strings = std::vector<std::string>;

// Sends preflights and plain GETs to the running server and checks which CORS headers come back.
// allowed_origins() builds the list to admit, preflight() sends the OPTIONS request, and
// expect_refused_preflight() holds what a refusal looks like. A refused request still gets status
// 200, so the headers tell the two outcomes apart. The order of the names here counts, as they are
// compared as a list.
const Strings kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                "Access-Control-Request-Headers"};
// Checked for absence, both after a refused preflight and on a GET from an origin that is not
// admitted. A CORS header missing from this list could reach refused origins unnoticed.
const char* const kCorsReplyHeaders[] = {
    "Access-Control-Allow-Origin",  "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
    "Access-Control-Max-Age",       "Access-Control-Expose-Headers",
};

// The local development origins; the window shell's own origins come from the server.
const char* const kDevOrigins[] = {
    "http://localhost:3000", "http://localhost:5173", "http://localhost:8080",
    "http://localhost:8081", "http://localhost:8000", "http://localhost:34115",
};

// Gives ten origins: the six of kDevOrigins and four taken from the server's list by position. The
// indexes are zero-based and fill the gaps between places 0 to 4 and 8, which
// DevelopmentOriginsAreInTheirPlaces checks. Reordering the server's list means changing both.
Strings allowed_origins() {
  Strings out(std::begin(kDevOrigins), std::end(kDevOrigins));
  // 6, 7, 8 and 10 of the list are the shell's own scheme and host names.
  for (const std::size_t i : {5, 6, 7, 9}) {
    out.emplace_back(server::kAllowedOrigins[i]);
  }
  return out;
}

HttpResponse preflight(HttpClient& client, const std::string& origin, const std::string& method,
                       const std::string& headers = "",
                       const std::string& target = "/api/v1/version") {
  HttpRequest request{.method = "OPTIONS",
                      .target = target,
                      .headers = {{"Origin", origin}, {"Access-Control-Request-Method", method}}};
  // An empty `headers` leaves the request header out altogether, instead of sending it with an
  // empty value.
  if (!headers.empty()) {
    request.headers.emplace_back("Access-Control-Request-Headers", headers);
  }
  return client.send(request);
}

void expect_refused_preflight(const HttpResponse& response, const std::string& what) {
  // Status and body are those of an admitted preflight, and Vary still names all three request
  // headers, because the answer depends on them.
  EXPECT_EQ(response.status, 200u) << what;
  EXPECT_EQ(response.body, "") << what;
  EXPECT_EQ(response.header_tokens("Vary"), kPreflightVary) << what;
  for (const char* name : kCorsReplyHeaders) {
    EXPECT_FALSE(response.has_header(name)) << what << ": " << name;
  }
}

TEST(CorsOriginListTest, DevelopmentOriginsAreInTheirPlaces) {
  const std::size_t places[] = {0, 1, 2, 3, 4, 8};
  for (std::size_t i = 0; i < std::size(places); ++i) {
    EXPECT_EQ(server::kAllowedOrigins[places[i]], kDevOrigins[i]);
  }
}

class CorsTest : public SharedAppTest {};

TEST_F(CorsTest, PreflightFromEachAllowedOrigin) {
  HttpClient client;
  for (const auto& origin : allowed_origins()) {
    const auto response = preflight(client, origin, "POST", "Content-Type");
    EXPECT_EQ(response.status, 200u) << origin;
    EXPECT_EQ(response.body, "") << origin;
    EXPECT_EQ(response.header_tokens("Vary"), kPreflightVary) << origin;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"), Strings{origin});
    EXPECT_EQ(response.header_values("Access-Control-Allow-Methods"), Strings{"POST"}) << origin;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Headers"), Strings{"Content-Type"})
        << origin;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Credentials"), Strings{"true"})
        << origin;
    EXPECT_EQ(response.header_values("Access-Control-Max-Age"), Strings{"86400"}) << origin;
  }
}

TEST_F(CorsTest, PreflightEchoesMethodInCapitalsAndHeadersInCanonicalForm) {
  HttpClient client;
  struct Case {
    const char* method;
    const char* headers;
    const char* allow_methods;
    const char* allow_headers;  // nullptr: no such header
  };
  // The spacing sent does not matter: "AUTHORIZATION ,  Origin" becomes "Authorization, Origin".
  // The last case shows that the order of the request is kept, as a sorted list would put
  // Authorization before Content-Type.
  const Case cases[] = {
      {"GET", "", "GET", nullptr},
      {"put", "", "PUT", nullptr},
      {"Delete", "accept", "DELETE", "Accept"},
      {"POST", "content-type,x-csrf-token", "POST", "Content-Type, X-Csrf-Token"},
      {"POST", "AUTHORIZATION ,  Origin", "POST", "Authorization, Origin"},
      {"OPTIONS", "accept, content-type, authorization", "OPTIONS",
       "Accept, Content-Type, Authorization"},
  };
  for (const auto& c : cases) {
    const auto response = preflight(client, "http://localhost:8080", c.method, c.headers);
    const std::string what = std::string(c.method) + " [" + c.headers + "]";
    EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"),
              Strings{"http://localhost:8080"})
        << what;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Methods"), Strings{c.allow_methods})
        << what;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Headers"),
              c.allow_headers ? Strings{c.allow_headers} : Strings{})
        << what;
  }
}

TEST_F(CorsTest, PreflightIsAnsweredByTheCorsLayerAlone) {
  HttpClient client;
  // Also for paths no route has; the no-cache headers of the routes are absent.
  for (const char* target : {"/api/v1/version", "/api/v1/nothing", "/"}) {
    const auto response = preflight(client, "http://localhost:3000", "GET", "", target);
    EXPECT_EQ(response.status, 200u) << target;
    EXPECT_EQ(response.body, "") << target;
    EXPECT_FALSE(response.has_header("Cache-Control")) << target;
    EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"),
              Strings{"http://localhost:3000"});
  }
}

TEST_F(CorsTest, PreflightFromOriginsNotInTheList) {
  HttpClient client;
  // Most are near misses of admitted origins: another port, https, the IP address for the name, no
  // port, a trailing slash, and a host that merely starts like an admitted origin. Browsers send
  // "null" for opaque origins such as sandboxed frames.
  for (const char* origin :
       {"http://evil.example", "null", "http://localhost:3001", "https://localhost:3000",
        "http://127.0.0.1:3000", "http://localhost", "http://localhost:5173/",
        "http://localhost:5173.evil.example", "http://127.0.0.1:8149"}) {
    expect_refused_preflight(preflight(client, origin, "GET"), origin);
  }
}

TEST_F(CorsTest, PreflightWithMethodOrHeaderNotAllowed) {
  HttpClient client;
  // The origin is admitted, so each refusal comes from the method or a header. One header outside
  // the list refuses the whole preflight: with X-Requested-With beside it, not even Content-Type
  // is granted.
  const std::pair<const char*, const char*> cases[] = {
      {"PATCH", ""},
      {"HEAD", ""},
      {"TRACE", ""},
      {"GET", "X-Evil"},
      {"POST", "Content-Type, X-Requested-With"},
      {"GET", "Cookie"},
  };
  for (const auto& [method, headers] : cases) {
    expect_refused_preflight(preflight(client, "http://localhost:5173", method, headers),
                             std::string(method) + " [" + headers + "]");
  }
}

TEST_F(CorsTest, CrossOriginRequestFromAllowedOrigin) {
  HttpClient client;
  for (const auto& origin : allowed_origins()) {
    const auto response = client.get("/api/v1/version", {{"Origin", origin}});
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"), Strings{origin});
    EXPECT_EQ(response.header_values("Access-Control-Allow-Credentials"), Strings{"true"})
        << origin;
    EXPECT_EQ(response.header_values("Access-Control-Expose-Headers"), Strings{"Link"}) << origin;
    // Origin alone, unlike a preflight: the two Access-Control-Request headers play no part in the
    // reply to a GET.
    EXPECT_EQ(response.header_tokens("Vary"), Strings{"Origin"}) << origin;
    EXPECT_FALSE(response.has_header("Access-Control-Allow-Methods")) << origin;
  }
}

TEST_F(CorsTest, OriginIsMatchedAfterLowerCasingAndEchoedAsSent) {
  HttpClient client;
  for (const char* origin : {"HTTP://LOCALHOST:5173", "Http://LocalHost:8000"}) {
    const auto response = client.get("/api/v1/version", {{"Origin", origin}});
    EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"), Strings{origin});
    const auto pre = preflight(client, origin, "GET");
    EXPECT_EQ(pre.header_values("Access-Control-Allow-Origin"), Strings{origin});
  }
}

TEST_F(CorsTest, RequestsWithoutAllowedOriginGetOnlyVary) {
  HttpClient client;
  // The request is served all the same; it is the browser that keeps such a reply from the page's
  // script. Vary is needed even when no Origin was sent, or a cache could hand this reply, which
  // lacks the headers, to an admitted origin.
  const Headers cases[] = {{}, {{"Origin", "http://evil.example"}}, {{"Origin", "null"}}};
  for (const auto& headers : cases) {
    const auto response = client.get("/api/v1/version", headers);
    const std::string what = headers.empty() ? "no Origin" : headers[0].second;
    EXPECT_EQ(response.status, 200u) << what;
    EXPECT_EQ(response.header_tokens("Vary"), Strings{"Origin"}) << what;
    for (const char* name : kCorsReplyHeaders) {
      EXPECT_FALSE(response.has_header(name)) << what << ": " << name;
    }
  }
}

TEST_F(CorsTest, NoWildcardOriginEver) {
  HttpClient client;
  // "*" is sent as an origin too, since a server that echoed it unchecked would produce the
  // wildcard. A missing header counts as "" and passes. Browsers reject the wildcard for requests
  // with credentials.
  for (const char* origin : {"http://localhost:3000", "http://evil.example", "*"}) {
    EXPECT_NE(client.get("/api/v1/version", {{"Origin", origin}})
                  .header("Access-Control-Allow-Origin")
                  .value_or(""),
              "*")
        << origin;
    EXPECT_NE(preflight(client, origin, "GET").header("Access-Control-Allow-Origin").value_or(""),
              "*")
        << origin;
  }
}

}  // namespace
}  // namespace lumivar::test
