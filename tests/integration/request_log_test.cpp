// The request log on standard output: the line layout, and how often a request is logged with
// and without the verbose option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/socket.h"

namespace lumivar::test {
namespace {

const std::string kBase = "http://127.0.0.1:8149";

class RequestLogLineTest : public SharedAppTest {};

TEST_F(RequestLogLineTest, RoutedRequestLine) {
  HttpClient client;
  const auto response = client.get("/api/v1/version");
  ASSERT_EQ(response.status, 200u);
  const auto line = app().wait_line(
      Stream::out,
      request_log_pattern("GET", kBase + "/api/v1/version", "HTTP/1.1", response.local_port, 200,
                          static_cast<long long>(response.body.size())));
  EXPECT_TRUE(line) << app().describe();
}

TEST_F(RequestLogLineTest, LineCarriesHostAndUriAsSent) {
  HttpClient client;
  const auto response = client.get("/api/v1/version?a=1&b=%20x", {{"Host", "localhost:8149"}});
  ASSERT_EQ(response.status, 200u);
  EXPECT_TRUE(app().wait_line(
      Stream::out, request_log_pattern("GET", "http://localhost:8149/api/v1/version?a=1&b=%20x",
                                       "HTTP/1.1", response.local_port, 200)))
      << app().describe();
}

TEST_F(RequestLogLineTest, LineCarriesProtocolVersion) {
  TcpSocket socket("127.0.0.1", AppProcess::kPort);
  socket.send_all("GET /api/v1/version?v10 HTTP/1.0\r\nHost: 127.0.0.1:8149\r\n\r\n");
  const std::string reply = socket.read_until_close();
  ASSERT_TRUE(reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(
      app().wait_line(Stream::out, request_log_pattern("GET", kBase + "/api/v1/version?v10",
                                                       "HTTP/1.0", socket.local_port(), 200)))
      << app().describe();
}

TEST_F(RequestLogLineTest, CatchAllReplyIsLoggedWithItsStatus) {
  HttpClient client;
  const auto response = client.get("/api/v1/debug");
  EXPECT_EQ(response.status, 404u);
  EXPECT_TRUE(app().wait_line(
      Stream::out,
      request_log_pattern("GET", kBase + "/api/v1/debug", "HTTP/1.1", response.local_port, 404, 0)))
      << app().describe();
}

TEST_F(RequestLogLineTest, SecretQueryValuesAreWrittenAsStars) {
  HttpClient client;
  const auto response = client.get(
      "/api/v1/version?password=hunter2&a=1&token=t0k3n&old_password=o1d&new_password=n3w");
  ASSERT_EQ(response.status, 200u);
  EXPECT_TRUE(app().wait_line(
      Stream::out,
      request_log_pattern(
          "GET",
          kBase + "/api/v1/version?password=***&a=1&token=***&old_password=***&new_password=***",
          "HTTP/1.1", response.local_port, 200)))
      << app().describe();
  for (const char* secret : {"hunter2", "t0k3n", "o1d", "n3w"}) {
    EXPECT_EQ(app().text(Stream::out).find(secret), std::string::npos) << secret;
  }
}

// A Host header cannot end the quoted request and forge the rest of the line, such as its
// "from" part (a foreign Host is refused, and then logged by the verbose outer logger).
TEST(RequestLogHostTest, TheHostIsEscapedLikeEveryQuotedValue) {
  LV_START_APP(app, AppOptions{.args = {"-b", "-v"}});
  const std::string host = "x\" from 6.6.6.6 - 200 0B in 1ms";
  TcpSocket socket("127.0.0.1", AppProcess::kPort);
  socket.send_all("GET /api/v1/version HTTP/1.1\r\nHost: " + host +
                  "\r\nConnection: close\r\n\r\n");
  const std::string reply = socket.read_until_close();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 421 ")) << reply;
  EXPECT_TRUE(app.wait_line(
      Stream::out,
      request_log_pattern("GET", "http://x\\\" from 6.6.6.6 - 200 0B in 1ms/api/v1/version",
                          "HTTP/1.1", socket.local_port(), 421)))
      << app.describe();
  EXPECT_EQ(app.text(Stream::out).find(host), std::string::npos) << app.describe();
}

// How many request-log lines a routed request and a preflight produce for a command line.
struct VerbosityCase {
  std::vector<std::string> args;
  std::size_t routed_lines;
  std::size_t preflight_lines;
};

void PrintTo(const VerbosityCase& c, std::ostream* out) {
  for (const auto& a : c.args) {
    *out << a << " ";
  }
}

class RequestLogCountTest : public ::testing::TestWithParam<VerbosityCase> {};

// Sends `request`, then a marker request on the same connection, and waits until the marker has
// been logged `lines_per_request` times. Requests on one connection are served one after the
// other, so by then every line of `request` has been written.
std::size_t lines_logged_for(AppProcess& app, const HttpRequest& request,
                             std::size_t lines_per_request, int marker) {
  HttpClient client;
  const auto response = client.send(request);
  EXPECT_EQ(response.status, 200u);
  const std::string marker_target = "/api/v1/version?marker=" + std::to_string(marker);
  const auto marker_response = client.get(marker_target);
  EXPECT_EQ(marker_response.local_port, response.local_port) << "the connection was not kept";
  const auto marker_lines = app.wait_lines(
      Stream::out, request_log_pattern("GET", kBase + marker_target), lines_per_request);
  EXPECT_EQ(marker_lines.size(), lines_per_request) << app.describe();
  return app
      .matching_lines(Stream::out, request_log_pattern(request.method, kBase + request.target,
                                                       "HTTP/1.1", response.local_port))
      .size();
}

TEST_P(RequestLogCountTest, RoutedRequestsAndPreflights) {
  const auto& param = GetParam();
  LV_START_APP(app, AppOptions{.args = param.args});
  EXPECT_EQ(
      lines_logged_for(app, HttpRequest{.target = "/api/v1/version?routed"}, param.routed_lines, 1),
      param.routed_lines)
      << app.describe();
  const HttpRequest preflight{
      .method = "OPTIONS",
      .target = "/api/v1/version?preflight",
      .headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}}};
  EXPECT_EQ(lines_logged_for(app, preflight, param.routed_lines, 2), param.preflight_lines)
      << app.describe();
}

std::vector<VerbosityCase> verbosity_cases() {
  std::vector<VerbosityCase> cases{{{"-b"}, 1, 0}, {{"-b", "-v"}, 2, 1}, {{"-b", "--v"}, 2, 1}};
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({{"-b", std::string("-v=") + word}, 2, 1});
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({{"-b", std::string("-v=") + word}, 1, 0});
  }
  // "-v false" is a verbose switch followed by an argument that ends the options.
  cases.push_back({{"-b", "-v", "false"}, 2, 1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Verbosity, RequestLogCountTest, ::testing::ValuesIn(verbosity_cases()));

}  // namespace
}  // namespace lumivar::test
