// The view library through the real binary: the view API's replies byte for byte on a new
// library, imports, removal and the repair of the default, bindings and selection, a rescan
// after directories were removed by hand, and a second start that leaves hmi.db as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real binary in a temporary directory and drives it over HTTP: archives built in memory
// are uploaded, then the replies, the served page and the files on disk are compared with what is
// expected. Replies are compared as whole strings, so member order and spacing count, and just the
// time stamps are copied from the reply. Ids follow the order of import on a new library, so the
// ids in the tests depend on the order of the add() calls. The fixture can stop and restart the
// app on the same directory, which is how persistence is tested.
constexpr const char* kOk = "{\"success\":true,\"message\":\"\"}\n";

// `message` is pasted in as it stands, so a quote inside it must already be escaped for JSON: the
// callers write `\\\"name\\\"` in C++ to get `\"name\"` in the reply.
std::string failure(const std::string& message) {
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

// `extra` is raw JSON placed before the closing brace, so it must bring its own leading comma, as
// in `,"meta_info":{...}`.
std::string description(const std::string& name, const std::string& device_name, int version,
                        const std::string& extra = "") {
  return R"({"name":")" + name + R"(","device_name":")" + device_name + R"(","version":)" +
         std::to_string(version) + extra + "}";
}

// Both files sit at the top of the archive, where the import looks for view-info.json; an archive
// with them in a folder is among the refused ones below.
std::string archive(const std::string& page, const std::string& info,
                    ZipMethod method = ZipMethod::deflate) {
  return ZipBuilder().file("index.html", page, method).file("view-info.json", info, method).bytes();
}

// What a view row is expected to be; the time stamps are taken from the reply.
struct ViewRow {
  std::uint64_t id;
  std::string name;
  std::string dir_name;
  int version;
  std::string device_name;
  // Raw JSON text, not a list: "null" for a view that was not bound, otherwise an array without
  // spaces such as `["D1","D2"]`, since the reply is compared byte for byte.
  std::string bound_devices = "null";
};

// The fraction of a second is optional and may have one to nine digits; the zone is Z or a numeric
// offset.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");

// The JSON text of `row`, with the time stamps of the reply's view of the same id.
std::string row_text(const ViewRow& row, const nlohmann::json& actual) {
  // A missing stamp becomes an empty string and fails the pattern below. Since the stamps are
  // copied into the expected text, that pattern is the one check made on them.
  const std::string created = actual.value("created_at", "");
  const std::string updated = actual.value("updated_at", "");
  EXPECT_TRUE(std::regex_match(created, kTime)) << created;
  EXPECT_TRUE(std::regex_match(updated, kTime)) << updated;
  return "{\"id\":" + std::to_string(row.id) + ",\"created_at\":\"" + created +
         "\",\"updated_at\":\"" + updated + "\",\"deleted_at\":null,\"name\":\"" + row.name +
         "\",\"dir_name\":\"" + row.dir_name + "\",\"version\":" + std::to_string(row.version) +
         ",\"device_name\":\"" + row.device_name + "\",\"bound_devices\":" + row.bound_devices +
         "}";
}

class LibraryApiTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The work directory is passed in and belongs to the fixture, so hmi.db and the imported views
  // are still there when this is called again after stop().
  void start() {
    app_ = std::make_unique<AppProcess>(AppOptions{.work_dir = work_.path()});
    ASSERT_TRUE(app_->wait_ready());
    client_ = std::make_unique<HttpClient>();
  }
  // The client goes first, as its connection is of no use once the app has ended; start() makes a
  // new one.
  void stop() {
    client_.reset();
    app_->stop();
  }

  // Valid between start() and stop(); outside that span there is no client to refer to.
  HttpClient& client() { return *client_; }
  fs::path views() const { return work_ / "hmi-device-views"; }

  // The file name matters as much as the bytes: without its .zip ending it becomes the view's
  // directory name, so "Panel.zip" ends up in Panel.
  HttpResponse upload(const std::string& file_name, const std::string& bytes) {
    MultipartBody form;
    form.add_file("file", file_name, bytes);
    return client().post_multipart("/api/v1/views", form);
  }
  // The page holds the directory name, so page() later tells which view is being served: add("A",
  // ...) gives "<p>A</p>".
  void add(const std::string& dir_name, const std::string& name, int version = 1,
           const std::string& extra = "") {
    auto response = upload(dir_name + ".zip", archive("<p>" + dir_name + "</p>",
                                                      description(name, "Dev", version, extra)));
    ASSERT_EQ(response.body, kOk) << dir_name;
  }
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    HttpRequest r{.method = method, .target = target, .body = body};
    // The form type is sent just with a body; requests that carry their parameters in the target
    // go out without it.
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return client().send(r);
  }

  // The reply of GET /api/v1/views, checked to be exactly `rows` and `default_id`.
  void expect_views(const std::vector<ViewRow>& rows, std::optional<std::uint64_t> default_id) {
    const auto response = client().get("/api/v1/views");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, and
    // the assertion can then print the body.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << response.body;
    const auto& listed = json["data"]["views"];
    // Rows and listed views are paired by index below, so their numbers have to agree first.
    ASSERT_EQ(listed.size(), rows.size()) << response.body;
    std::string expected = "{\"success\":true,\"message\":\"\",\"data\":{";
    if (default_id) {
      expected += "\"default_view_id\":" + std::to_string(*default_id) + ",";
    }
    expected += "\"views\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      expected += (i > 0 ? "," : "") + row_text(rows[i], listed[i]);
    }
    expected += "]}}\n";
    EXPECT_EQ(response.body, expected);
  }

  // The reply of GET /api/v1/views/default, checked to be exactly `row`.
  void expect_default(const ViewRow& row) {
    const auto response = client().get("/api/v1/views/default");
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << response.body;
    EXPECT_EQ(response.body, "{\"success\":true,\"message\":\"\",\"data\":{\"default_view\":" +
                                 row_text(row, json["data"]["default_view"]) + "}}\n");
  }

  std::string page() { return client().get("/view/").body; }

  // Declared first and so destroyed last: the client and then the app are gone before their
  // directory is removed.
  TempDir work_{"lumivar-library"};
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(LibraryApiTest, ANewLibrary) {
  auto response = client().get("/api/v1/views");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{\"success\":true,\"message\":\"\",\"data\":{\"views\":[]}}\n");
  EXPECT_EQ(client().get("/api/v1/views/default").body, failure("default view is not set"));
  EXPECT_EQ(client().get("/api/v1/views/current_info").body, failure("no view selected"));
  EXPECT_EQ(request("DELETE", "/api/v1/views").body, failure("ID不能为空"));
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=1").body, failure("record not found"));
  EXPECT_EQ(request("PUT", "/api/v1/views").body, failure("ID不能为空"));
  EXPECT_EQ(request("POST", "/api/v1/views/bind_devices").body, failure("数据不能为空"));
  EXPECT_EQ(request("POST", "/api/v1/views/bind_devices",
                    form_urlencode({{"view", R"({"id":1,"bound_devices":["A"]})"}}))
                .body,
            failure("record not found"));
  // Neither a rescan without a views directory nor the choice of an unknown device is an error.
  EXPECT_EQ(request("POST", "/api/v1/views/refresh_local").body, kOk);
  EXPECT_EQ(client().get("/api/v1/views/change/A").body, kOk);

  response = client().get("/view/");
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(client().get("/view/index.html").status, 404u);

  // The start creates the database, but the views directory is still missing after the rescan and
  // the failed requests above.
  EXPECT_TRUE(fs::exists(work_ / "hmi.db"));
  EXPECT_FALSE(fs::exists(views()));
}

TEST_F(LibraryApiTest, ImportsAndTheirFailures) {
  // Compressed with zstd, while the other archives made by archive() use deflate, so both methods
  // are covered.
  auto response = upload(
      "Panel.zip", archive("<p>panel</p>", description("Panel", "Press", 3), ZipMethod::zstd));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, kOk);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  // The first view imported becomes the default without being asked for.
  expect_views({{1, "Panel", "Panel", 3, "Press"}}, 1);
  expect_default({1, "Panel", "Panel", 3, "Press"});

  struct Failure {
    std::string file_name;
    std::string bytes;
    unsigned status;
    std::string message;
  };
  const std::string folder_archive = ZipBuilder()
                                         .file("Folder/index.html", "<p/>")
                                         .file("Folder/view-info.json", description("F", "D", 1))
                                         .bytes();
  // The archive's file name decides what counts as a duplicate: the first entry calls its view
  // "Again" but is refused because the directory Panel exists. The last name, 300 characters, is
  // over the 255 bytes that common Linux file systems allow.
  const Failure failures[] = {
      {"Panel.zip", archive("<p/>", description("Again", "D", 1)), 500, "file already exists"},
      {"Text.zip", "just text", 500, "zip: not a valid zip file"},
      // Refused alike the second time: the first left nothing behind.
      {"Folder.zip", folder_archive, 500,
       "open hmi-device-views/Folder/view-info.json: No such file or directory"},
      {"Folder.zip", folder_archive, 500,
       "open hmi-device-views/Folder/view-info.json: No such file or directory"},
      {"Dup.zip", archive("<p/>", R"({"name":"a","name":"b"})"), 500,
       "json: duplicate member name \\\"name\\\" in the top-level object"},
      {"Escape.zip", ZipBuilder().file("../escape.txt", "x").bytes(), 500,
       "handling file 0: ../escape.txt: illegal file path"},
      {"Empty.zip", ZipBuilder().bytes(), 500,
       "open hmi-device-views/Empty/view-info.json: No such file or directory"},
      {std::string(300, 'n') + ".zip", archive("<p/>", description("Long", "D", 1)), 500,
       "lstat hmi-device-views/" + std::string(300, 'n') + ": file name too long"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.file_name);
    response = upload(f.file_name, f.bytes);
    EXPECT_EQ(response.status, f.status);
    EXPECT_EQ(response.body, failure(f.message));
    // Failures have a JSON body but no Content-Type, unlike the successful import above.
    EXPECT_FALSE(response.has_header("Content-Type"));
  }
  // "../escape.txt" leads to the views directory when taken from the view's own directory, and to
  // the work directory when taken from the views directory, so both places are checked.
  EXPECT_FALSE(fs::exists(work_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(views() / "escape.txt"));
  EXPECT_FALSE(fs::exists(views() / "Folder"));
  EXPECT_FALSE(fs::exists(views() / "Empty"));

  // No multipart body, and a multipart body without the file part.
  response = client().post_form("/api/v1/views", {{"file", "x"}});
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, failure("request Content-Type isn't multipart/form-data"));
  MultipartBody without_file;
  without_file.add_field("other", "x");
  response = client().post_multipart("/api/v1/views", without_file);
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, failure("no such file"));
  EXPECT_FALSE(response.has_header("Content-Type"));
  // Multipart bodies the parser refuses: its text.
  const std::pair<std::string, std::string> malformed[] = {
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=other",
       "multipart: no opening boundary \\\"--other\\\" in body"},
  };
  for (const auto& [content_type, message] : malformed) {
    SCOPED_TRACE(content_type);
    // The body is well formed, but its boundary is not the one in the header: the first case names
    // none, the second names one that does not occur in the body.
    response = client().send(HttpRequest{.method = "POST",
                                         .target = "/api/v1/views",
                                         .headers = {{"Content-Type", content_type}},
                                         .body = without_file.body()});
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, failure(message));
  }

  // None of the failures added a row, used the default up or changed it.
  expect_views({{1, "Panel", "Panel", 3, "Press"}}, 1);
}

TEST_F(LibraryApiTest, RemovalAndTheRepairOfTheDefault) {
  add("A", "View A");
  add("B", "View B");
  add("C", "View C");
  expect_views(
      {{3, "View C", "C", 1, "Dev"}, {2, "View B", "B", 1, "Dev"}, {1, "View A", "A", 1, "Dev"}},
      1);
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=9").body, failure("record not found"));
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=abc").body, failure("record not found"));
  // Bodies are read for POST, PUT and PATCH only.
  EXPECT_EQ(request("DELETE", "/api/v1/views", "id=1").body, failure("ID不能为空"));
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=1").body, kOk);
  EXPECT_FALSE(fs::exists(views() / "A"));
  // View 1 was the default. Its removal hands that role to the remaining view with the highest id,
  // 3 and not 2.
  expect_default({3, "View C", "C", 1, "Dev"});

  // No view has id 7, yet the request succeeds. The listing that follows names 3 as the default,
  // the newest view left, so an unknown id is not passed on to the caller.
  EXPECT_EQ(request("PUT", "/api/v1/views?id=7").body, kOk);
  expect_views({{3, "View C", "C", 1, "Dev"}, {2, "View B", "B", 1, "Dev"}}, 3);
  EXPECT_EQ(request("PUT", "/api/v1/views", "id=2").body, kOk);
  expect_default({2, "View B", "B", 1, "Dev"});
  // PUT reports an id that is not a number, whereas DELETE answered "abc" like an unknown id. The
  // default must stay at 2.
  EXPECT_EQ(request("PUT", "/api/v1/views?id=x").body,
            failure("parsing \\\"x\\\": invalid syntax"));
  expect_default({2, "View B", "B", 1, "Dev"});

  // Removing the default 2 leaves 3, and removing 3 leaves nothing to take over, so the default is
  // unset again.
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=2").body, kOk);
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=3").body, kOk);
  EXPECT_EQ(client().get("/api/v1/views").body,
            "{\"success\":true,\"message\":\"\",\"data\":{\"views\":[]}}\n");
  EXPECT_EQ(client().get("/api/v1/views/default").body, failure("default view is not set"));
  EXPECT_EQ(client().get("/view/").status, 404u);
}

TEST_F(LibraryApiTest, BoundViewsAndTheDefault) {
  // The alarm has no definition, and the project data below lacks most members; the expected reply
  // shows both filled in with null or empty values.
  const std::string alarms_a = R"(,"alarm_definitions":[{"type":"t","field":"a"}])";
  const std::string meta_a = R"(,"meta_info":{"id":"ma","name":"A","version":9})";
  add("A", "View A", 1, alarms_a + meta_a);
  add("B", "View B", 2, R"(,"alarm_definitions":[],"meta_info":{"id":"mb"})");
  add("C", "View C", 3);

  // The management page sends the whole object; only the bound devices are written.
  auto listed = nlohmann::ordered_json::parse(client().get("/api/v1/views").body);
  // Views are listed newest first, so index 0 is C, 1 is B and 2 is A. The ordered type keeps the
  // members in the order in which they were received.
  auto b = listed["data"]["views"][1];
  ASSERT_EQ(b["dir_name"], "B");
  b["name"] = "renamed";
  b["dir_name"] = "elsewhere";
  b["bound_devices"] = {"D1", "D2"};
  EXPECT_EQ(
      request("POST", "/api/v1/views/bind_devices", form_urlencode({{"view", b.dump()}})).body,
      kOk);
  auto c = listed["data"]["views"][0];
  // D2 is now bound to both B and C, which lets the selection below show that the newer one wins.
  c["bound_devices"] = {"D2"};
  EXPECT_EQ(
      request("POST", "/api/v1/views/bind_devices", form_urlencode({{"view", c.dump()}})).body,
      kOk);
  // B keeps its name and directory although the request carried changed ones.
  expect_views({{3, "View C", "C", 3, "Dev", R"(["D2"])"},
                {2, "View B", "B", 2, "Dev", R"(["D1","D2"])"},
                {1, "View A", "A", 1, "Dev"}},
               1);
  EXPECT_EQ(
      request("POST", "/api/v1/views/bind_devices", form_urlencode({{"view", R"({"id":"2"})"}}))
          .body,
      failure("json: at \\\"/id\\\": expected integer (uint64), encountered string"));

  // Default view A for no device and unknown devices; the newest bound view otherwise.
  EXPECT_EQ(page(), "<p>A</p>");
  // The version 9 from the archive's meta_info does not appear in the reply.
  const std::string info_a =
      "{\"success\":true,\"message\":\"\",\"data\":{\"alarm_definitions\":[{\"type\":\"t\","
      "\"field\":\"a\",\"definition\":null}],\"view_info\":{\"id\":\"ma\",\"data\":null,"
      "\"name\":\"A\",\"group\":{\"code\":\"\",\"name\":\"\"},\"operator\":{\"create_userName\":"
      "\"\",\"create_time\":0},\"code\":\"\",\"team\":{},\"projectData\":{\"assets\":null,"
      "\"styles\":null,\"pages\":null,\"symbols\":null}}}}\n";
  EXPECT_EQ(client().get("/api/v1/views/current_info").body, info_a);
  EXPECT_EQ(client().get("/api/v1/views/change/D1").body, kOk);
  EXPECT_EQ(page(), "<p>B</p>");
  // B's alarm list is empty but present, so it is returned as it is; the default view's alarms are
  // not put in its place.
  EXPECT_EQ(client().get("/api/v1/views/current_info").body,
            "{\"success\":true,\"message\":\"\",\"data\":{\"alarm_definitions\":[],\"view_info\":{"
            "\"id\":\"mb\",\"data\":null,\"name\":\"\",\"group\":{\"code\":\"\",\"name\":\"\"},"
            "\"operator\":{\"create_userName\":\"\",\"create_time\":0},\"code\":\"\",\"team\":{},"
            "\"projectData\":{\"assets\":null,\"styles\":null,\"pages\":null,\"symbols\":null}}}}"
            "\n");
  EXPECT_EQ(client().get("/api/v1/views/change/D2").body, kOk);
  EXPECT_EQ(page(), "<p>C</p>");
  // C has neither alarms nor project data: both come from the default view.
  EXPECT_EQ(client().get("/api/v1/views/current_info").body, info_a);
  // Device names are compared with case: d1 is not D1, so it counts as unknown and selects the
  // default.
  EXPECT_EQ(client().get("/api/v1/views/change/d1").body, kOk);
  EXPECT_EQ(page(), "<p>A</p>");
}

TEST_F(LibraryApiTest, ARescanAfterDirectoriesWereRemovedByHand) {
  add("A", "View A");
  add("B", "View B");
  EXPECT_EQ(request("POST", "/api/v1/views/bind_devices",
                    form_urlencode({{"view", R"({"id":2,"bound_devices":["D"]})"}}))
                .body,
            kOk);
  // A is the default view, so the rescan has to drop its row, add the new directory and choose
  // another default, all in one pass.
  fs::remove_all(views() / "A");
  fs::create_directories(views() / "Hand");
  write_file(views() / "Hand/view-info.json", description("By hand", "Dev H", 4));
  write_file(views() / "Hand/index.html", "<p>Hand</p>");
  // Listing alone does not notice.
  expect_views({{2, "View B", "B", 1, "Dev", R"(["D"])"}, {1, "View A", "A", 1, "Dev"}}, 1);

  EXPECT_EQ(request("POST", "/api/v1/views/refresh_local").body, kOk);
  // Hand gets the next id, 3, and becomes the default as the newest view. B keeps its id and its
  // binding through the rescan.
  expect_views({{3, "By hand", "Hand", 4, "Dev H"}, {2, "View B", "B", 1, "Dev", R"(["D"])"}}, 3);
  EXPECT_EQ(page(), "<p>Hand</p>");

  // With no directory left, the rescan must remove both rows and the default with them.
  fs::remove_all(views() / "B");
  fs::remove_all(views() / "Hand");
  EXPECT_EQ(request("POST", "/api/v1/views/refresh_local").body, kOk);
  EXPECT_EQ(client().get("/api/v1/views").body,
            "{\"success\":true,\"message\":\"\",\"data\":{\"views\":[]}}\n");
  EXPECT_EQ(client().get("/api/v1/views/default").body, failure("default view is not set"));
}

// Every statement that recreates the file's schema and rows, as the sqlite3 shell dumps them.
std::string dump(const fs::path& database) {
  TempDir out("lumivar-dump");
  const char* candidates[] = {"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"};
  fs::path program;
  // There is no break, so the later candidate wins when both exist.
  for (const char* c : candidates) {
    if (fs::exists(c)) {
      program = c;
    }
  }
  if (program.empty()) {
    ADD_FAILURE() << "sqlite3 is not installed";
    return {};
  }
  ChildProcess child(SpawnOptions{
      .program = program, .args = {database.string(), ".dump"}, .stdout_path = out / "dump"});
  // The dump file is complete once the child has exited, so it must not be read earlier.
  EXPECT_EQ(child.wait_for(60s), ExitStatus::exited(0));
  return read_file(out / "dump");
}

TEST_F(LibraryApiTest, ASecondStartChangesNothing) {
  add("A", "View A");
  add("B", "View B");
  EXPECT_EQ(request("POST", "/api/v1/views/bind_devices",
                    form_urlencode({{"view", R"({"id":1,"bound_devices":["D"]})"}}))
                .body,
            kOk);
  // Together with the binding above, this gives the database more than plain imports to preserve.
  EXPECT_EQ(request("DELETE", "/api/v1/views?id=2").body, kOk);
  // The app is stopped before each dump, so that the file is not being written while sqlite3 reads
  // it.
  stop();
  const std::string before = dump(work_ / "hmi.db");
  // Two empty dumps would compare equal, so this makes sure that there is a schema and at least
  // one view to compare.
  EXPECT_NE(before.find("CREATE TABLE"), std::string::npos) << before;
  EXPECT_NE(before.find("INSERT INTO views"), std::string::npos) << before;

  start();
  // The listing shows that the second process read the old rows; the dump after it also proves
  // that reading them wrote nothing.
  expect_views({{1, "View A", "A", 1, "Dev", R"(["D"])"}}, 1);
  stop();
  EXPECT_EQ(dump(work_ / "hmi.db"), before);
}

TEST(LibraryStartTest, AFileThatIsNoDatabaseStopsTheStart) {
  TempDir work("lumivar-bad-db");
  // The file must be there before the app starts. Filled with 'x', it lacks the header that SQLite
  // expects at the start of a database.
  write_file(work / "hmi.db", std::string(4096, 'x'));
  AppProcess app(AppOptions{.work_dir = work.path()});
  // Waiting for the exit comes first, so that the log is complete when it is searched for the
  // fatal line.
  ASSERT_EQ(app.wait_exit(AppProcess::kStartTimeout), ExitStatus::exited(1)) << app.describe();
  EXPECT_FALSE(app.matching_lines(Stream::err, std::regex(".*level=fatal.*")).empty())
      << app.describe();
}

}  // namespace
}  // namespace lumivar::test
