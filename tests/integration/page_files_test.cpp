// The interface's page files at the server's root: the entry page, the icon and the assets,
// path cleaning, the error replies of the file server, byte ranges and content types.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

// Plain-text error replies end with a newline, like the server's other text replies.
constexpr const char* kDirectoryMessage =
    "a directory has been requested without a trailing slash, please add a trailing slash to "
    "your request\n";
constexpr const char* kFileMessage =
    "a file has been requested with a trailing slash, please remove the trailing slash from your "
    "request\n";

// Gives each test its own client for the requests. Most tests first fetch "/" and use that reply
// as the reference for the rest, so no page text has to be repeated here.
class PageFilesTest : public SharedAppTest {
 protected:
  HttpClient client;
};

TEST_F(PageFilesTest, EntryPage) {
  const auto response = client.get("/");
  ASSERT_EQ(response.status, 200u);
  // Comparing the whole list of values, not just one, also fails when the header is sent twice.
  EXPECT_EQ(response.header_values("Content-Type"),
            std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_NE(response.body.find("<title>Lumivar</title>"), std::string::npos) << response.body;
  EXPECT_NE(response.body.find("./favicon.ico"), std::string::npos);
  EXPECT_FALSE(response.has_header("Last-Modified"));
}

TEST_F(PageFilesTest, CleanedPathsAndEveryMethodReachTheEntryPage) {
  const auto entry = client.get("/");
  ASSERT_EQ(entry.status, 200u);
  // Entries without a method use the default of HttpRequest. In "/assets/..//./index.html" the
  // ".." cancels "assets" and the empty and "." segments vanish, which leaves "/index.html"; in
  // "/../../index.html" the climb stops at the root. Each must be answered directly with 200, not
  // with a redirect.
  const HttpRequest requests[] = {
      {.target = "/index.html"},
      {.target = "//index.html"},
      {.target = "/./index.html"},
      {.target = "/assets/../index.html"},
      {.target = "/../../index.html"},
      {.target = "/assets/..//./index.html"},
      {.target = "/?query=1"},
      {.method = "POST", .target = "/"},
      {.method = "PUT", .target = "/"},
      {.method = "DELETE", .target = "/"},
      {.method = "PATCH", .target = "/"},
      {.method = "OPTIONS", .target = "/"},
  };
  for (const auto& request : requests) {
    const auto response = client.send(request);
    EXPECT_EQ(response.status, 200u) << request.method << " " << request.target;
    EXPECT_EQ(response.body, entry.body) << request.method << " " << request.target;
  }
  // HEAD stands outside the table because its reply has the same status but carries no body to
  // compare with the entry page.
  const auto head = client.send(HttpRequest{.method = "HEAD", .target = "/"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

TEST_F(PageFilesTest, Icon) {
  const auto response = client.get("/favicon.ico");
  ASSERT_EQ(response.status, 200u);
  // ".ico" is not in the extension table; the bytes are recognised as an icon.
  EXPECT_EQ(response.header("Content-Type"), "image/x-icon");
  const auto source = source_dir() / "frontend/public/favicon.ico";
  if (std::filesystem::exists(source)) {
    EXPECT_EQ(response.body, read_file(source));
  } else {
    // The length 4 is needed: built from the literal alone, the string would end at the first zero
    // byte, and every body starts with an empty string.
    EXPECT_TRUE(response.body.starts_with(std::string("\0\0\1\0", 4)));
  }
}

TEST_F(PageFilesTest, AssetsNamedByTheEntryPageWithTheirContentTypes) {
  const auto entry = client.get("/");
  ASSERT_EQ(entry.status, 200u);
  // The "re" delimiter is needed because the pattern itself contains )" and would end a plain raw
  // string there. For src="./assets/x.js" group 1 is "assets/x.js" and group 2 is "js".
  static const std::regex asset(R"re((?:src|href)="\./(assets/[^"]+\.(js|css))")re");
  int seen = 0;
  // The iterator keeps references to the page body and the pattern, so both must be named objects
  // that outlive the loop.
  for (std::sregex_iterator it(entry.body.begin(), entry.body.end(), asset), end; it != end; ++it) {
    const std::string path = "/" + (*it)[1].str();
    const auto response = client.get(path);
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_FALSE(response.body.empty()) << path;
    EXPECT_EQ(response.header("Content-Type"),
              (*it)[2] == "js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8")
        << path;
    EXPECT_FALSE(response.has_header("Last-Modified")) << path;
    ++seen;
  }
  // With no match the loop checks nothing and would pass, so the count guards against a page whose
  // links no longer fit the pattern.
  EXPECT_GE(seen, 2) << "the entry page names no script and style sheet:\n" << entry.body;
}

TEST_F(PageFilesTest, ErrorReplies) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  // An existing path with the wrong ending gives 500 and a text, while an unknown path gives 404
  // and an empty body, with or without a trailing slash. Names are case-sensitive, and
  // "/assets/../assets" is cleaned before the directory check.
  const Case cases[] = {
      {"/assets", 500, kDirectoryMessage},
      {"/assets/../assets", 500, kDirectoryMessage},
      {"/index.html/", 500, kFileMessage},
      {"/favicon.ico/", 500, kFileMessage},
      {"/nothing.js", 404, ""},
      {"/assets/nothing.js", 404, ""},
      {"/nothing/", 404, ""},
      {"/nothing/deeper/x.css", 404, ""},
      {"/INDEX.HTML", 404, ""},
  };
  for (const auto& c : cases) {
    const auto response = client.get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    if (c.status == 500) {
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    }
  }
}

TEST_F(PageFilesTest, ByteRanges) {
  const auto full = client.get("/");
  ASSERT_EQ(full.status, 200u);
  // Keeps the ranges below inside the page and the subtraction of 5 from wrapping around.
  ASSERT_GT(full.body.size(), 20u);
  const std::string size = std::to_string(full.body.size());

  // Both ends of a range are inclusive, so 0-9 is ten bytes.
  const auto first = client.get("/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206u);
  EXPECT_EQ(first.body, full.body.substr(0, 10));
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-9/" + size);

  const auto last = client.get("/", {{"Range", "bytes=-5"}});
  EXPECT_EQ(last.status, 206u);
  EXPECT_EQ(last.body, full.body.substr(full.body.size() - 5));

  // Offsets start at 0, so the size is the first offset past the end: a page of 600 bytes ends at
  // 599, and "bytes=600-" selects nothing.
  const auto beyond = client.get("/", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416u);
}

}  // namespace
}  // namespace lumivar::test
