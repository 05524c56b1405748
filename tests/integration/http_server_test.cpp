// The HTTP server's route table and middleware as seen from outside: the catch-all, methods
// outside the standard set, the no-cache layer, the origin check on state-changing requests, and
// the requests refused before any route sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;

void expect_no_cache_headers(const HttpResponse& response, const std::string& what) {
  const std::pair<const char*, const char*> expected[] = {
      {"Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"},
      {"Pragma", "no-cache"},
      {"X-Accel-Expires", "0"},
      {"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(response.header_values(name), std::vector<std::string>{value}) << what;
  }
}

class HttpServerTest : public SharedAppTest {};

TEST_F(HttpServerTest, NoCacheHeadersOnEveryRoutedReply) {
  HttpClient client;
  const HttpRequest requests[] = {
      {.target = "/api/v1/version"},
      {.target = "/"},
      {.target = "/api/v1/debug"},
      {.target = "/nothing.js"},
      {.method = "POST", .target = "/api/v1/debug/export"},
  };
  for (const auto& request : requests) {
    expect_no_cache_headers(client.send(request), request.method + " " + request.target);
  }
}

// Paths that a listed route has, asked with another method, and paths that no route lists, all
// reach the catch-all page files, which do not hold them.
class CatchAllTest : public SharedAppTest,
                     public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(CatchAllTest, AnswersNotFoundWithEmptyBody) {
  const auto& [method, target] = GetParam();
  HttpClient client;
  const auto response = client.send(HttpRequest{.method = method, .target = target});
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "");
  expect_no_cache_headers(response, std::string(method) + " " + target);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CatchAllTest,
    ::testing::Values(std::pair{"GET", "/api/v1/debug"}, std::pair{"GET", "/api/v1/debug/export"},
                      std::pair{"GET", "/api/v1/management"},
                      std::pair{"GET", "/api/v1/user/login"}, std::pair{"PUT", "/api/v1/debug"},
                      std::pair{"DELETE", "/api/v1/version"}, std::pair{"POST", "/api/v1/version"},
                      std::pair{"GET", "/api/v1/nothing"}, std::pair{"GET", "/view"},
                      std::pair{"HEAD", "/api/v1/debug"}));

TEST_F(HttpServerTest, MethodsOutsideTheStandardSetAre405) {
  HttpClient client;
  for (const char* method : {"FOO", "BREW", "get", "PROPFIND"}) {
    for (const char* target : {"/", "/api/v1/version", "/api/v1/debug/export"}) {
      EXPECT_EQ(client.send(HttpRequest{.method = method, .target = target}).status, 405u)
          << method << " " << target;
    }
  }
}

TEST_F(HttpServerTest, ConditionalHeadersNeverChangeTheReply) {
  HttpClient client;
  const auto full = client.get("/");
  ASSERT_EQ(full.status, 200u);
  ASSERT_GT(full.body.size(), 10u);
  const auto version = client.get("/api/v1/version");

  struct Case {
    const char* target;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"/", {{"If-None-Match", "*"}}, 200},
      {"/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
      // Without the layer these would be 412 Precondition Failed.
      {"/", {{"If-Match", "\"no-such-tag\""}}, 200},
      {"/", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}}, 200},
      // If-Range is dropped, so the range applies although the validator cannot match.
      {"/", {{"If-Range", "\"no-such-tag\""}, {"Range", "bytes=0-9"}}, 206},
      {"/api/v1/version", {{"If-None-Match", "*"}}, 200},
      {"/api/v1/version", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
  };
  for (const auto& c : cases) {
    const auto response = client.get(c.target, c.headers);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.headers[0].first;
    const auto& whole = std::string(c.target) == "/" ? full.body : version.body;
    EXPECT_EQ(response.body, c.status == 206 ? whole.substr(0, 10) : whole)
        << c.target << " " << c.headers[0].first;
  }
}

// Sends `request` on a connection of its own and returns all that comes back until the server
// closes it. The server may close before it has read everything, so a failed send is no fault.
std::string exchange(std::string_view request) {
  TcpSocket socket("127.0.0.1", AppProcess::kPort);
  try {
    socket.send_all(request);
  } catch (const std::system_error&) {
  }
  return socket.read_until_close();
}

// Requests refused while the head or the body is read: a plain-text answer, then the connection
// is closed.
TEST_F(HttpServerTest, BadRequestEnvelopesAreRefusedAndTheConnectionClosed) {
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
  const std::string head_end = " HTTP/1.1\r\nHost: 127.0.0.1:8149\r\n\r\n";
  const std::string chunked =
      "POST /api/v1/debug HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  // The route's body limit (1 MiB) in one chunk, then one byte more in the next.
  const std::string megabyte = "100000\r\n" + std::string(1u << 20, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"target with a bad escape", "GET /a%zz" + head_end, bad_request},
      {"target with a lone %", "GET /100%" + head_end, bad_request},
      {"target neither a path nor an absolute URL", "GET view/index.html" + head_end, bad_request},
      {"target of an absolute URL without scheme", "GET :8149/" + head_end, bad_request},
      {"header line without a colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", bad_request},
      {"request line without a version", "GET /\r\n\r\n", bad_request},
      // Longer than a header field can be stored; once this ended the process.
      {"header value over 64 KiB",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", bad_request},
      {"header name over 64 KiB", "GET / HTTP/1.1\r\n" + std::string(65534, 'N') + ": v\r\n\r\n",
       bad_request},
      {"head over 1 MiB",
       "GET / HTTP/1.1\r\nX-Big: " + std::string((1u << 20) + 1024, 'a') + "\r\n\r\n", bad_request},
      {"Content-Length over the route's limit",
       "POST /api/v1/debug HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\n", too_large},
      {"Content-Length beyond 64 bits",
       "POST /api/v1/debug/export HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       bad_request},
      {"one chunk over the route's limit", chunked + "100001\r\n", too_large},
      {"chunks adding up to over the route's limit", chunked + megabyte + "1\r\n", too_large},
      // A body that cannot be read ends the connection without an answer.
      {"trailer value over 64 KiB",
       chunked + "1\r\nx\r\n0\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.request), c.reply);
  }
  // Near the limits, requests are served.
  std::string big_fields;
  for (int i = 0; i < 15; ++i) {
    big_fields += "X-Big-" + std::to_string(i) + ": " + std::string(65533, 'a') + "\r\n";
  }
  const std::string big_head =
      exchange("GET /api/v1/version HTTP/1.1\r\nConnection: close\r\n" + big_fields + "\r\n");
  EXPECT_TRUE(big_head.starts_with("HTTP/1.1 200 OK\r\n")) << big_head.substr(0, 100);
  const std::string exactly_limit = exchange(
      "POST /api/v1/version HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
      megabyte + "0\r\n\r\n");
  EXPECT_TRUE(exactly_limit.starts_with("HTTP/1.1 404 Not Found\r\n"))
      << exactly_limit.substr(0, 100);
}

// Requests that change state and carry an Origin header are refused unless the origin is an
// allowed one or the server's own; requests without Origin (tools, peers) are not affected.
struct OriginCase {
  const char* method;
  const char* target;
  Headers headers;  // Origin and Host
  bool refused;
};

void PrintTo(const OriginCase& c, std::ostream* out) {
  *out << c.method << " " << c.target;
  for (const auto& [n, v] : c.headers) {
    *out << " [" << n << ": " << v << "]";
  }
}

class OriginCheckTest : public SharedAppTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginCheckTest, StateChangingRequests) {
  const auto& c = GetParam();
  TempDir out;
  const fs::path save_path = out / "export.txt";
  HttpRequest request{.method = c.method, .target = c.target, .headers = c.headers};
  if (request.target == "/api/v1/debug/export") {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_urlencode({{"save_path", save_path.string()}, {"data", "[]"}});
  }
  HttpClient client;
  const auto response = client.send(request);
  if (c.refused) {
    EXPECT_EQ(response.status, 403u) << response.body;
    EXPECT_FALSE(fs::exists(save_path)) << "a refused request still acted";
  } else {
    EXPECT_EQ(response.status, 200u) << response.body;
    // Past the origin rule, the export itself still takes only the shell's page.
    const bool from_shell = std::any_of(c.headers.begin(), c.headers.end(), [](const auto& h) {
      return h.first == "Origin" && h.second == "lumivar://lumivar";
    });
    if (request.target == "/api/v1/debug/export" && from_shell) {
      EXPECT_EQ(response.body, "{\"success\":true,\"message\":\"\"}\n");
      EXPECT_TRUE(fs::exists(save_path));
    } else if (request.target == "/api/v1/debug/export") {
      EXPECT_EQ(response.body,
                "{\"success\":false,\"message\":\"仅允许在本程序的窗口中导出调试数据\"}\n");
      EXPECT_FALSE(fs::exists(save_path));
    }
  }
}

const char* const kExport = "/api/v1/debug/export";

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginCheckTest,
    ::testing::Values(OriginCase{"POST", kExport, {}, false},
                      OriginCase{"POST", kExport, {{"Origin", "lumivar://lumivar"}}, false},
                      OriginCase{"POST", kExport, {{"Origin", "http://localhost:5173"}}, false},
                      OriginCase{"POST", kExport, {{"Origin", "HTTP://LOCALHOST:5173"}}, false},
                      OriginCase{"POST", kExport, {{"Origin", "http://localhost:34115"}}, false},
                      OriginCase{"POST", kExport, {{"Origin", "http://127.0.0.1:8149"}}, false},
                      OriginCase{"POST",
                                 kExport,
                                 {{"Host", "localhost:8149"}, {"Origin", "http://localhost:8149"}},
                                 false},
                      OriginCase{"POST", kExport, {{"Origin", "http://evil.example"}}, true},
                      OriginCase{"POST", kExport, {{"Origin", "null"}}, true},
                      OriginCase{"POST", kExport, {{"Origin", "http://127.0.0.1:8150"}}, true},
                      OriginCase{"POST", kExport, {{"Origin", "http://127.0.0.1"}}, true},
                      OriginCase{"POST",
                                 kExport,
                                 {{"Host", "localhost:8149"}, {"Origin", "http://127.0.0.1:8149"}},
                                 true},
                      OriginCase{"POST", kExport, {{"Origin", "http://localhost:3001"}}, true},
                      OriginCase{"PUT", "/", {{"Origin", "http://evil.example"}}, true},
                      OriginCase{"DELETE", "/", {{"Origin", "http://evil.example"}}, true},
                      OriginCase{"PUT", "/", {}, false}, OriginCase{"DELETE", "/", {}, false},
                      OriginCase{"DELETE", "/", {{"Origin", "http://localhost:8080"}}, false},
                      // Reading is not affected.
                      OriginCase{
                          "GET", "/api/v1/version", {{"Origin", "http://evil.example"}}, false},
                      OriginCase{"GET", "/", {{"Origin", "null"}}, false}));

}  // namespace
}  // namespace lumivar::test
