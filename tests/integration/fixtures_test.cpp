// Self-tests of the shared fixtures (temporary directories, child processes, the broker, the
// HTTP client), so that a failure in a later suite points at the app and not at its harness.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/app_process.h"
#include "support/canned_server.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the shared helpers against results that can be written down in full. Small shell scripts
// stand in for the app, and a server with one fixed reply stands in for the HTTP side. The client
// tests look at both ends, the parsed response and the raw bytes the server recorded, so an added,
// dropped or reordered header shows up. Every test builds its own fixtures, takes the port numbers
// from them and shares no state with the others.
TEST(TempDirTest, IsRemovedWithEverythingInIt) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    fs::create_directories(dir / "a/b");
    write_file(dir / "a/b/c.txt", "x");
    // Without write permission on a/b an ordinary user cannot unlink c.txt, so the destructor has
    // to cope with that for the check after the block to hold. Root ignores mode bits, so a run as
    // root proves less.
    fs::permissions(dir / "a/b", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(read_file(dir / "a/b/c.txt"), "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

// Swaps the binary for `/bin/sh -c script`, so AppProcess is tested with children whose output,
// signals and exit status the test itself decides.
AppOptions shell_script(std::string script) {
  return AppOptions{.args = {"-c", std::move(script)}, .binary = "/bin/sh"};
}

TEST(AppProcessTest, CapturesOutputAndExitStatus) {
  AppProcess proc(shell_script("pwd; echo 'to err' >&2; exit 3"));
  // The exit is awaited before the output is read; until then the script may not have written both
  // lines.
  EXPECT_EQ(proc.wait_exit(10s), ExitStatus::exited(3));
  EXPECT_EQ(proc.text(Stream::out), proc.work_dir().string() + "\n");
  EXPECT_EQ(proc.lines(Stream::err), std::vector<std::string>{"to err"});
}

TEST(AppProcessTest, ReadinessFailureNamesStatusAndOutput) {
  AppProcess proc(shell_script("echo 'cannot listen' >&2; exit 1"));
  // A child that has exited can no longer become ready, so the message must carry its status and
  // what it wrote to stderr.
  const auto ready = proc.wait_ready(10s);
  EXPECT_FALSE(ready);
  EXPECT_NE(std::string(ready.message()).find("exit status 1"), std::string::npos);
  EXPECT_NE(std::string(ready.message()).find("cannot listen"), std::string::npos);
}

TEST(AppProcessTest, PassesEnvironmentAndWaitsForLines) {
  // `exec` puts sleep in the shell's own process, so the SIGTERM expected below ends the sleeper
  // itself and leaves no orphan behind.
  AppOptions options = shell_script("echo first; echo \"zone=$TZ\"; exec sleep 60");
  options.env = {{"TZ", "XYZ-3"}};
  AppProcess proc(options);
  EXPECT_EQ(proc.wait_line(Stream::out, std::regex("zone=.*")), "zone=XYZ-3");
  // Both lines were printed before this call, and one was already matched above: waiting does not
  // use lines up.
  EXPECT_EQ(proc.wait_lines(Stream::out, std::regex("first|zone=.*"), 2).size(), 2u);
  EXPECT_EQ(proc.stop(), ExitStatus::killed(SIGTERM));
  EXPECT_FALSE(proc.running());
}

TEST(AppProcessTest, StopEscalatesToKillWhenTermIsIgnored) {
  AppProcess proc(shell_script("trap '' TERM; echo armed; while :; do sleep 1; done"));
  // The trap must be in place before stop() sends SIGTERM. Without this wait the shell could die
  // of SIGTERM first, and SIGKILL would not be needed.
  ASSERT_TRUE(proc.wait_line(Stream::out, std::regex("armed")));
  EXPECT_EQ(proc.stop(), ExitStatus::killed(SIGKILL));
}

TEST(AppProcessTest, MissingProgramThrows) {
  EXPECT_THROW(AppProcess(AppOptions{.binary = "/nonexistent/lumivar"}), std::system_error);
}

TEST(MosquittoBrokerTest, AcceptsAnMqttConnection) {
  MosquittoBroker broker;
  EXPECT_EQ(broker.address(), "127.0.0.1:" + std::to_string(broker.port()));
  TcpSocket socket(broker.host(), broker.port());
  // MQTT 3.1.1 CONNECT, clean session, keep-alive 60 s, client id "lvtest".
  const std::string connect("\x10\x12\x00\x04MQTT\x04\x02\x00\x3c\x00\x06lvtest", 20);
  // The explicit size keeps the NUL bytes. The second byte, 0x12, is the remaining length: 10
  // bytes up to the keep-alive plus 8 for the length-prefixed client id make 18, and the two
  // leading bytes bring the total to 20.
  socket.send_all(connect);
  // CONNACK: two bytes follow, no session present, return code 0 for accepted.
  EXPECT_EQ(socket.read_exact(4), std::string("\x20\x02\x00\x00", 4)) << broker.log();
  broker.stop();
  EXPECT_FALSE(can_connect(broker.host(), broker.port()));
}

TEST(HttpClientTest, SendsTheExactRequest) {
  CannedServer server("HTTP/1.1 204 No Content\r\n\r\n");
  HttpClient client("127.0.0.1", server.port());
  // A client that normalised the path, merged the repeated header or changed the case of a name
  // would alter the recorded bytes.
  const auto response = client.send(HttpRequest{
      .method = "FOO",
      .target = "//a/../b?x=%20",
      .headers = {{"X-First", "1"}, {"x-lower", "two"}, {"X-First", "3"}},
      .body = "body!",
  });
  EXPECT_EQ(response.status, 204u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "FOO //a/../b?x=%20 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nX-First: 1\r\nx-lower: two\r\nX-First: 3\r\n"
                "Content-Length: 5\r\n\r\nbody!");
}

TEST(HttpClientTest, ReturnsHeadersInOrderWithRepeatsAndExactBody) {
  const std::string body("a\0b\r\n<>", 7);
  CannedServer server(
      "HTTP/1.1 404 Not Here\r\nVary: Origin\r\nX-A: 1\r\nvary: b, c\r\n"
      "Content-Length: 7\r\n\r\n" +
      body);
  HttpClient client("127.0.0.1", server.port());
  // The caller's Host must replace the one the client would add, not join it.
  const auto response = client.get("/x", {{"Host", "example:1"}});
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.reason, "Not Here");
  EXPECT_EQ(response.body, body);
  const Headers expected{
      {"Vary", "Origin"}, {"X-A", "1"}, {"vary", "b, c"}, {"Content-Length", "7"}};
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.header_values("VARY"), (std::vector<std::string>{"Origin", "b, c"}));
  // Values are split at commas across repeated headers: "Origin" and "b, c" give three tokens,
  // where header_values() gives two strings.
  EXPECT_EQ(response.header_tokens("Vary"), (std::vector<std::string>{"Origin", "b", "c"}));
  EXPECT_FALSE(response.has_header("Content-Type"));
  EXPECT_NE(response.local_port, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /x HTTP/1.1\r\nHost: example:1\r\n\r\n");
}

TEST(HttpClientTest, ReplacesAConnectionTheServerClosed) {
  // The canned server closes after every reply although it does not say so.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpClient client("127.0.0.1", server.port());
  EXPECT_EQ(client.get("/1").body, "ok");
  // The first reply gave no hint of the close, so the client has to notice it here and connect
  // afresh.
  EXPECT_EQ(client.get("/2").body, "ok");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientTest, BuildsFormAndMultipartBodies) {
  EXPECT_EQ(form_urlencode({{"save path", "a/b&c=d"}, {"data", "[\"ü\"]"}}),
            "save+path=a%2Fb%26c%3Dd&data=%5B%22%C3%BC%22%5D");
  MultipartBody multipart("XYZ");
  multipart.add_field("a", "1").add_file("f", "v.zip", "PK", "application/zip");
  EXPECT_EQ(multipart.content_type(), "multipart/form-data; boundary=XYZ");
  EXPECT_EQ(multipart.body(),
            "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
            "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"v.zip\"\r\n"
            "Content-Type: application/zip\r\n\r\nPK\r\n--XYZ--\r\n");
}

TEST(RawExchangeTest, ReturnsEverythingUntilClose) {
  CannedServer server("HTTP/1.0 200 OK\r\n\r\nraw bytes");
  // The reply has no Content-Length, so the close alone marks its end.
  EXPECT_EQ(raw_exchange("127.0.0.1", server.port(), "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\n\r\nraw bytes");
}

TEST(LogLinesTest, AcceptsWellFormedLoggerLines) {
  EXPECT_TRUE(is_logger_line(
      R"(time="2024/12/24 16:11:08.123 +0800" level=info msg="a b" func=main.run file="main.cpp:12" id=7 server="h:1")"));
  EXPECT_TRUE(is_logger_line(
      R"x(time="2024/12/24 16:11:08.123 -0530" level=fatal func="lv::x()" file="a.cpp:1")x"));
  const auto parsed = parse_log_line(R"(k="say \"hi\"\\" e="")");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get("k"), R"(say "hi"\)");
  EXPECT_EQ(parsed->get("e"), "");
}

TEST(LogLinesTest, RejectsMalformedLoggerLines) {
  // In turn: time not first, wrong time format, unaccepted level, needless quotes, missing quotes,
  // file without a line number, extra keys out of order, and an empty msg that should be left out.
  const char* cases[] = {
      R"(level=info time="2024/12/24 16:11:08.123 +0800" func=f file="a:1")",
      R"(time="2024-12-24 16:11:08 +0800" level=info func=f file="a:1")",
      R"(time="2024/12/24 16:11:08.123 +0800" level=warn func=f file="a:1")",
      R"(time="2024/12/24 16:11:08.123 +0800" level=info msg="plain" func=f file="a:1")",
      R"(time="2024/12/24 16:11:08.123 +0800" level=info msg=a b func=f file="a:1")",
      R"(time="2024/12/24 16:11:08.123 +0800" level=info func=f file=a.cpp)",
      R"(time="2024/12/24 16:11:08.123 +0800" level=info func=f file="a:1" z=1 a=2)",
      R"(time="2024/12/24 16:11:08.123 +0800" level=info msg="" func=f file="a:1")",
  };
  for (const char* line : cases) {
    EXPECT_FALSE(is_logger_line(line)) << line;
  }
}

TEST(LogLinesTest, RequestLogPattern) {
  // The URL holds `?`, a regex operator, and must be taken literally: unescaped, `a?b` would match
  // "ab" or "b" but not "a?b".
  const auto pattern =
      request_log_pattern("GET", "http://127.0.0.1:8149/a?b=1", "HTTP/1.1", 5000, 200, 85);
  for (const char* duration : {"1.2ms", "850ns", "12.5µs", "2s", "1m3.5s"}) {
    const std::string line = std::string(
                                 "2024/12/24 16:11:08 \"GET http://127.0.0.1:8149/a?b=1 "
                                 "HTTP/1.1\" from 127.0.0.1:5000 - 200 85B in ") +
                             duration;
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  }
  // Differs from an accepted line in the client port, 5001 instead of 5000.
  EXPECT_FALSE(std::regex_match(
      "2024/12/24 16:11:08 \"GET http://127.0.0.1:8149/a?b=1 HTTP/1.1\" from 127.0.0.1:5001 - "
      "200 85B in 1ms",
      pattern));
}

}  // namespace
}  // namespace lumivar::test
