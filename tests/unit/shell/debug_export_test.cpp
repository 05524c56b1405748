// The debug export's handler: who may ask for it, forms that cannot be decoded, and the
// timestamps its lines accept.
#include "shell/debug_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumivar::server {
namespace {

using shell::exportDebugData;
using shell::format_debug_line;

namespace fs = std::filesystem;
using test::LogCapture;

// Calls the export handler directly with hand-built requests and checks both its JSON answer and
// whether the file appeared on disk, then tests the line formatter alone. The fixture's form()
// names a file in a temporary directory, and post() sends it with a chosen origin, query and
// loopback flag. Refusals and decoding errors must leave that file absent.
constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";
constexpr const char* kSuccess = "{\"success\":true,\"message\":\"\"}\n";

std::string failure(const std::string& message) {
  // The message goes in as it is, so callers must pass text already escaped for JSON; this is why
  // the expected errors below contain \" in raw strings.
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

class DebugExportTest : public ::testing::Test {
 protected:
  // POSTs the export with `body` and the URL query `query`, as a request from `loopback` or not,
  // from the page of `origin` (none when empty).
  std::string post(std::string body, std::string query = "", bool loopback = true,
                   std::string content_type = kUrlencoded,
                   std::string origin = "lumivar://lumivar") {
    Request request;
    request.method = http::verb::post;
    request.target = "/api/v1/debug/export";
    request.path = request.target;
    request.query = std::move(query);
    request.remote_is_loopback = loopback;
    request.headers.set(http::field::content_type, content_type);
    // An empty origin means no Origin header at all, not a header with an empty value.
    if (!origin.empty()) {
      request.headers.set(http::field::origin, origin);
    }
    request.body = std::move(body);
    Reply reply;
    exportDebugData(request, reply);
    // Refusals are answered with 200 as well; only the success field in the body tells them apart.
    EXPECT_EQ(reply.status, http::status::ok);
    const auto* text = std::get_if<std::string>(&reply.body);
    return text != nullptr ? *text : "<not text>";
  }

  std::string form(const std::string& data) const {
    return test::form_urlencode({{"save_path", saved.string()}, {"data", data}});
  }

  test::TempDir dir_{"lv-export"};
  // Built from dir_, so it must be declared after it. Each test has its own fixture and starts
  // without the file.
  const fs::path saved = dir_ / "debug.txt";
};

TEST_F(DebugExportTest, OnlyTheShellPageOfThisComputerMayExport) {
  const std::string remote = failure("仅允许在本机导出调试数据");
  const std::string not_shell = failure("仅允许在本程序的窗口中导出调试数据");
  struct Case {
    bool loopback;
    const char* origin;
    // Refers to one of the two strings above, which outlive the loop.
    const std::string& answer;
  };
  // The loopback check comes first: a remote request gets the remote answer whether its origin is
  // right or missing. For local ones the origin must match whole, so a port or a trailing slash is
  // enough to refuse.
  for (const Case& c :
       {Case{false, "lumivar://lumivar", remote}, Case{false, "", remote},
        Case{true, "", not_shell}, Case{true, "http://127.0.0.1:8149", not_shell},
        Case{true, "null", not_shell}, Case{true, "http://localhost:5173", not_shell},
        Case{true, "lumivar://lumivar.localhost:34115", not_shell},
        Case{true, "lumivar://lumivar/", not_shell}}) {
    EXPECT_EQ(post(form("[]"), "", c.loopback, kUrlencoded, c.origin), c.answer)
        << c.loopback << " " << c.origin;
    EXPECT_FALSE(fs::exists(saved)) << c.loopback << " " << c.origin;
  }
  // Has to follow the loop, because it creates the file whose absence the loop checks. It also
  // shows that the letter case of the origin does not matter.
  EXPECT_EQ(post(form("[]"), "", true, kUrlencoded, "LUMIVAR://LUMIVAR"), kSuccess);
  EXPECT_TRUE(fs::exists(saved));
}

// A proxy on this machine relays other clients from loopback: a request with forwarding headers
// is not the shell's, whatever Origin it names.
TEST_F(DebugExportTest, RelayedRequestsAreNotTheShellPage) {
  for (const auto& [name, value] : {std::pair{"X-Forwarded-For", "10.0.0.7"},
                                    std::pair{"Forwarded", "for=10.0.0.7;proto=https"}}) {
    Request request;
    request.method = http::verb::post;
    request.target = "/api/v1/debug/export";
    request.path = request.target;
    // Loopback, origin and form are all acceptable here, so the forwarding header is the only
    // reason left to refuse.
    request.remote_is_loopback = true;
    request.headers.set(http::field::content_type, kUrlencoded);
    request.headers.set(http::field::origin, "lumivar://lumivar");
    request.headers.set(name, value);
    request.body = form("[]");
    Reply reply;
    exportDebugData(request, reply);
    const auto* text = std::get_if<std::string>(&reply.body);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, failure("仅允许在本程序的窗口中导出调试数据")) << name;
    EXPECT_FALSE(fs::exists(saved)) << name;
  }
}

// A form that cannot be decoded is answered with its error where a missing save path would be,
// and no file is written, even when both fields came through.
TEST_F(DebugExportTest, UndecodableFormsAreAnsweredWithTheirError) {
  struct Case {
    std::string body;
    std::string query;
    std::string content_type;
    std::string message;
  };
  // The errors come from different places: a field, an unrelated pair after two good fields, the
  // URL query, a multipart body without its boundary, and size. In the last case the padding alone
  // is 10u << 20 = 10485760 bytes, and the form in front takes the body beyond that.
  const Case cases[] = {
      {"save_path=%zz", "", kUrlencoded, R"(invalid URL escape \"%zz\")"},
      {form("[]") + "&x=%", "", kUrlencoded, R"(invalid URL escape \"%\")"},
      {form("[]"), "a=1;b=2", kUrlencoded, "invalid semicolon separator in query"},
      {"junk", "", "multipart/form-data; boundary=b",
       R"(multipart: no opening boundary \"--b\" in body)"},
      {form("[]") + "&pad=" + std::string(10u << 20, 'x'), "", kUrlencoded, "http: POST too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each case, so the count of one below concerns this request alone.
    LogCapture log;
    EXPECT_EQ(post(c.body, c.query, true, c.content_type), failure(c.message));
    EXPECT_EQ(log.lines_with("Error reading the debug export form from request: ").size(), 1u)
        << log.text();
    EXPECT_FALSE(fs::exists(saved));
  }
}

TEST(DebugExport, DaysBeyondTheirMonthAreRefused) {
  // February follows the full leap year rule: 2024 and 2000 have a 29th, 2023 and 1900 do not,
  // since a century year must be divisible by 400. Days 0 and 32 are refused as well.
  struct Case {
    const char* timestamp;
    bool valid;
  } cases[] = {
      {"2023-02-28T00:00:00Z", true},  {"2023-02-29T00:00:00Z", false},
      {"2023-02-31T00:00:00Z", false}, {"2024-02-29T00:00:00Z", true},
      {"2024-02-30T00:00:00Z", false}, {"2000-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false}, {"2023-04-30T00:00:00Z", true},
      {"2023-04-31T00:00:00Z", false}, {"2023-06-31T00:00:00Z", false},
      {"2023-09-31T00:00:00Z", false}, {"2023-11-31T00:00:00Z", false},
      {"2023-01-31T00:00:00Z", true},  {"2023-12-31T23:59:59Z", true},
      {"2023-03-32T00:00:00Z", false}, {"2023-03-00T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    auto line = format_debug_line(c.timestamp, "A", "B");
    if (c.valid) {
      EXPECT_TRUE(line.ok()) << line.error();
    } else {
      EXPECT_EQ(line.error(),
                "parsing time \"" + std::string(c.timestamp) + "\" as RFC 3339: invalid date-time");
    }
  }
}

TEST(DebugExport, LineKeepsZoneAndTruncatesMilliseconds) {
  // The time is printed in the zone it was given in: 16:11:08 at +08:00 stays 16:11:08 and does
  // not become 08:11:08. The fraction is cut or padded to three digits, so .123456 gives .123 and
  // .9 gives .900. An empty timestamp is accepted and gives the first day of year 1.
  struct Case {
    const char* ts;
    const char* line;
  } cases[] = {
      {"2024-12-24T08:11:08.123456Z", "[2024-12-24 08:11:08.123] - <A> B\n"},
      {"2024-12-24T16:11:08.9+08:00", "[2024-12-24 16:11:08.900] - <A> B\n"},
      {"2024-12-24T08:11:08Z", "[2024-12-24 08:11:08.000] - <A> B\n"},
      {"", "[0001-01-01 00:00:00.000] - <A> B\n"},
  };
  for (const auto& c : cases) {
    auto line = format_debug_line(c.ts, "A", "B");
    ASSERT_TRUE(line.ok()) << c.ts;
    EXPECT_EQ(*line, c.line);
  }
  // In order: no time of day, month 13, no zone, and a space where the "T" belongs.
  for (const char* bad :
       {"2024-12-24", "2024-13-01T00:00:00Z", "2024-12-24T08:11:08", "2024-12-24 08:11:08Z"}) {
    EXPECT_FALSE(format_debug_line(bad, "A", "B").ok()) << bad;
  }
}

}  // namespace
}  // namespace lumivar::server
