// The selected view's files under "/view/": redirects, refused paths, directory listings,
// content types, Last-Modified and byte ranges, served by the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;

// The view's own "not found" body, newline included. It tells these answers from a 404 given
// outside the view's files, whose body is empty.
constexpr const char* kNotFound = "404 page not found\n";

// Formats the file's modification time in UTC, to the second, as HTTP dates are written, so that
// it can be compared with Last-Modified as text.
std::string http_date_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No date header equals "?", so a file that cannot be read fails the comparison.
    return "?";
  }
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// The bytes count 0 to 250 and start again, so a slice shows its offset: 10 to 19 hold the values
// 10 to 19, and the last five hold 242 to 246. The control bytes among them also make the content
// sniff as binary.
std::string binary_data() {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data += static_cast<char>(i % 251);
  }
  return data;
}

// One app and one uploaded view serve the whole suite, while each test gets a fresh fixture object
// and so a client of its own. The tests only read the view, except the last, which deletes its
// files; a test added after that one would find nothing. No request selects the view: the upload
// alone is enough for "/view/" to serve it.
class LibraryViewFilesTest : public SharedAppTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the one in the base class, so the base must be called explicitly, and
    // first: the upload needs the running app.
    SharedAppTest::SetUpTestSuite();
    HttpClient client;
    MultipartBody form;
    // The tree has a case for each test: a directory with an index page, one without, a nested
    // one, and files with known and unknown extensions. The PNG start is given its length of 16
    // because it contains NULs, at which a plain literal would be cut off.
    form.add_file("file", "Site.zip",
                  ZipBuilder()
                      .file("index.html", "<html>entry</html>")
                      .file("view-info.json", R"({"name":"Site","device_name":"D","version":1})")
                      .file("app.js", "let a = 1;")
                      .file("style.css", "p{}")
                      .file("logo.svg", "<svg/>")
                      .file("data.bin", binary_data(), ZipMethod::store)
                      .file("img/a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))
                      .file("img/b.dat", "plain words")
                      .file("img/deeper/c.txt", "c")
                      .file("sub/index.html", "<p>sub</p>")
                      .bytes());
    auto response = client.post_multipart("/api/v1/views", form);
    // Without the view the tests would fail for unrelated reasons, so a refused upload is reported
    // here with its body.
    ASSERT_EQ(response.body, "{\"success\":true,\"message\":\"\"}\n");
  }

  fs::path site() { return app().work_dir() / "hmi-device-views" / "Site"; }

  HttpResponse get(const std::string& target, Headers headers = {}) {
    return client.get(target, std::move(headers));
  }

  HttpClient client;
};

TEST_F(LibraryViewFilesTest, TheEntryPage) {
  const auto response = get("/view/");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "<html>entry</html>");
  // The whole list of values is compared, so a second Content-Type header would fail the test,
  // which a lookup of a single value could miss.
  EXPECT_EQ(response.header_values("Content-Type"),
            std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(response.header("Last-Modified"), http_date_of(site() / "index.html"));
  EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.header("Cache-Control"),
            "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  // Conditional requests are never answered 304.
  EXPECT_EQ(get("/view/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}).status, 200u);
}

// The targets are relative: "./" seen from /view/sub/index.html is /view/sub/, and a query is
// carried over. The case under "nothing" has no such directory and is redirected all the same, so
// the path alone decides, before any file is looked up.
TEST_F(LibraryViewFilesTest, IndexPagesAreRedirectedToTheirDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"/view/index.html", "./"},
      {"/view/index.html?x=1", "./?x=1"},
      {"/view/sub/index.html", "./"},
      {"/view/nothing/index.html", "./"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 301u);
    EXPECT_EQ(response.header("Location"), location);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(response.has_header("Cache-Control"));
  }
}

// The check works on the decoded path: %2e%2e counts as "..", and both %2f and %5c separate
// segments. It also refuses /view/img/../index.html, which would stay inside the view; nothing is
// resolved first.
TEST_F(LibraryViewFilesTest, PathsWithADotDotSegmentAreRefused) {
  for (const char* target : {"/view/../hmi.db", "/view/img/../index.html", "/view/%2e%2e/hmi.db",
                             "/view/..", "/view/img/..%2fa.png", "/view/..%5chmi.db"}) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "invalid URL path\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Dots that are not a whole segment are names like others.
  EXPECT_EQ(get("/view/..a").status, 404u);
}

// A relative target replaces the last segment, so /view/img/deeper leads to "deeper/" and not to
// "img/deeper/". Without the slash, a browser would resolve the links of a listing against the
// parent directory.
TEST_F(LibraryViewFilesTest, DirectoriesWithoutTheirSlashAreRedirected) {
  const std::pair<const char*, const char*> cases[] = {
      {"/view/img", "img/"},
      {"/view/img/deeper", "deeper/"},
      {"/view/sub?a=b", "sub/?a=b"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 301u);
    EXPECT_EQ(response.header("Location"), location);
  }
}

// An index page takes the place of the listing. In the listing, names are sorted, directories end
// with a slash, and deeper/ is shown without its contents.
TEST_F(LibraryViewFilesTest, DirectoriesGiveTheirIndexOrAListing) {
  auto response = get("/view/sub/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "<p>sub</p>");

  response = get("/view/img/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.png\">a.png</a>\n<a href=\"b.dat\">b.dat</a>\n"
            "<a href=\"deeper/\">deeper/</a>\n</pre>\n");
  // A listing carries the modification time of the directory itself, not that of a file in it.
  EXPECT_EQ(response.header("Last-Modified"), http_date_of(site() / "img"));
}

// A known extension decides the type; .dat and .bin fall back to a look at the content, where
// plain words give text and control bytes give a binary stream.
TEST_F(LibraryViewFilesTest, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/view/app.js", "text/javascript; charset=utf-8"},
      {"/view/style.css", "text/css; charset=utf-8"},
      {"/view/logo.svg", "image/svg+xml"},
      {"/view/img/a.png", "image/png"},
      {"/view/img/b.dat", "text/plain; charset=utf-8"},  // sniffed
      {"/view/data.bin", "application/octet-stream"},    // sniffed
      {"/view/view-info.json", "application/json"},
  };
  for (const auto& [target, type] : cases) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header_values("Content-Type"), std::vector<std::string>{type});
  }
  EXPECT_EQ(get("/view/app.js").body, "let a = 1;");
  // The stored bytes, NULs included, must come back whole and unchanged.
  EXPECT_EQ(get("/view/data.bin").body, binary_data());
}

TEST_F(LibraryViewFilesTest, ByteRanges) {
  // Both ends are inclusive, so 10-19 is ten bytes.
  auto response = get("/view/data.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(response.status, 206u);
  EXPECT_EQ(response.header("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(response.body, binary_data().substr(10, 10));
  // A range without a start counts from the end: the last 5 of 1000 bytes begin at offset 995.
  response = get("/view/data.bin", {{"Range", "bytes=-5"}});
  EXPECT_EQ(response.status, 206u);
  EXPECT_EQ(response.body, binary_data().substr(995));
  response = get("/view/data.bin", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(response.status, 416u);
  EXPECT_EQ(response.header("Content-Range"), "bytes */1000");
}

TEST_F(LibraryViewFilesTest, MissingNames) {
  // Names no file can have (a NUL in the decoded path, an element too long) are missing too.
  const std::string too_long = "/view/" + std::string(300, 'n') + ".js";
  // app.js/x treats a file as a directory. In app.js%00.png the name would end at the NUL if
  // passed on as a C string, and app.js would be served.
  for (const std::string& target :
       {std::string("/view/missing.js"), std::string("/view/app.js/x"),
        std::string("/view/img/deeper/none"), std::string("/view/app.js%00.png"),
        std::string("/view/%00"), too_long}) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, kNotFound);
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  }
}

// "/view" without its slash is not redirected as directories inside the view are. The empty body
// shows that these requests are not answered by the code that serves the view's files.
TEST_F(LibraryViewFilesTest, OnlyGetUnderTheViewPathReachesTheView) {
  for (const HttpRequest& request :
       {HttpRequest{.target = "/view"}, HttpRequest{.method = "POST", .target = "/view/"},
        HttpRequest{.method = "PUT", .target = "/view/app.js"}}) {
    SCOPED_TRACE(request.method + " " + request.target);
    const auto response = client.send(request);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "");
  }
}

// Last: it removes the view's directory from under the running app.
TEST_F(LibraryViewFilesTest, ZzAViewDirectoryRemovedByHandIsMissing) {
  // GoogleTest runs the tests of a suite in the order they are written unless told to shuffle,
  // which this removal relies on. The app is not told, so the view is still selected while its
  // files are gone; the entry page, a file and a directory must all turn into plain 404s.
  fs::remove_all(site());
  for (const char* target : {"/view/", "/view/app.js", "/view/img"}) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, kNotFound);
  }
}

}  // namespace
}  // namespace lumivar::test
