// The view API's handlers: replies, statuses, and when "reload-window" is emitted.
#include "library/view_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/routes.h"
#include "library_fixture.h"
#include "server/router.h"
#include "support/http_client.h"

namespace lumivar::library::testing {
namespace {

namespace http = server::http;

// Keeps each event as its name, a space and its data as JSON, so an event with null data reads
// "reload-window null" and tests can compare whole lists.
class RecordingBus final : public EventBus {
 public:
  void Emit(std::string_view name, const nlohmann::ordered_json& data) override {
    events.push_back(std::string(name) + " " + data.dump());
  }
  std::vector<std::string> events;
};

class ViewApiTest : public LibraryTest {
 protected:
  void SetUp() override {
    // The library is made by the base SetUp, and library() dereferences it, so the routes can be
    // registered only afterwards.
    LibraryTest::SetUp();
    register_routes(router_, library(), bus_, audit_);
  }

  // Runs a handler directly, without a server or socket: the target is split at its first '?', the
  // path is looked up in the router and the reply is handed back. For "/api/v1/views?id=2" the
  // path is "/api/v1/views" and the query "id=2". Nothing is percent-decoded here, so a bad escape
  // such as "%zz" reaches the handler as written.
  server::Reply call(http::verb method, const std::string& target, std::string body = "",
                     std::string content_type = "") {
    server::Request request;
    request.method = method;
    request.target = target;
    const std::size_t q = target.find('?');
    request.path = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    request.body = std::move(body);
    // An empty type means no Content-Type header at all, not an empty one.
    if (!content_type.empty()) {
      request.headers.set(http::field::content_type, content_type);
    }
    auto match = router_.match(method, request.path);
    server::Reply reply;
    // A target that matches no route fails the test instead of calling a null handler; the reply
    // is then left at its defaults.
    if (match.handler == nullptr) {
      ADD_FAILURE() << "no route for " << target;
      return reply;
    }
    request.params = match.params;
    (*match.handler)(request, reply);
    return reply;
  }

  // A reply body need not be text; the marker makes such a reply fail the comparison with a
  // readable message instead of throwing.
  static std::string body(const server::Reply& reply) {
    const auto* text = std::get_if<std::string>(&reply.body);
    return text != nullptr ? *text : std::string("<not text>");
  }
  static bool has_content_type(const server::Reply& reply) {
    return reply.headers.find(http::field::content_type) != reply.headers.end();
  }

  server::Reply upload(const std::string& file_name, const std::string& bytes) {
    test::MultipartBody form;
    form.add_file("file", file_name, bytes);
    return call(http::verb::post, "/api/v1/views", form.body(), form.content_type());
  }

  static constexpr const char* kOk = "{\"success\":true,\"message\":\"\"}\n";
  const std::vector<std::string> kReload{"reload-window null"};

  server::Router router_;
  RecordingBus bus_;
  audit::NoAudit audit_;
};

TEST_F(ViewApiTest, UploadEmitsOnSuccessOnly) {
  // The file name is a full Windows path: the part up to the last backslash and the ".zip" are
  // dropped, which leaves "Panel" as dir_name, the third column of the row.
  auto reply = upload("C:\\fakepath\\Panel.zip", view_archive(view_info("Panel")));
  EXPECT_EQ(reply.status, http::status::ok);
  EXPECT_EQ(body(reply), kOk);
  EXPECT_EQ(bus_.events, kReload);
  EXPECT_EQ(view_rows()[0][2], "Panel");

  bus_.events.clear();
  reply = upload("Panel.zip", view_archive(view_info("Panel")));
  EXPECT_EQ(reply.status, http::status::internal_server_error);
  EXPECT_EQ(body(reply), "{\"success\":false,\"message\":\"file already exists\"}\n");
  EXPECT_FALSE(has_content_type(reply));
  EXPECT_TRUE(bus_.events.empty());
}

TEST_F(ViewApiTest, UploadWithoutAFilePart) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string message;
  };
  test::MultipartBody text_only;
  // This part is named "file" but has no file name, so it is a plain field and the upload finds no
  // such file.
  text_only.add_field("file", "not a file");
  const Case cases[] = {
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"file=x", "application/x-www-form-urlencoded",
       "request Content-Type isn't multipart/form-data"},
      {text_only.body(), text_only.content_type(), "no such file"},
      // A multipart body the parser refuses is answered with the parser's text.
      {"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.zip\"\r\n\r\nPK",
       "multipart/form-data; boundary=b", "multipart: missing closing boundary"},
      {"junk", "multipart/form-data; boundary=b",
       "multipart: no opening boundary \\\"--b\\\" in body"},
      {text_only.body(), "multipart/form-data", "no multipart boundary param in Content-Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    auto reply = call(http::verb::post, "/api/v1/views", c.body, c.content_type);
    EXPECT_EQ(reply.status, http::status::bad_request);
    EXPECT_EQ(body(reply), "{\"success\":false,\"message\":\"" + c.message + "\"}\n");
    // The expected text carries its quotes escaped, as in the JSON reply, and the log line is
    // searched for that same escaped form.
    EXPECT_EQ(log.lines_with("Error reading HMI file content from request: " + c.message).size(),
              1u);
  }
  EXPECT_TRUE(bus_.events.empty());
}

TEST_F(ViewApiTest, DeleteAndSetDefaultEmitOnSuccessOnly) {
  add_view("A", view_info("A"));
  add_view("B", view_info("B"));
  struct Case {
    http::verb method;
    std::string target;
    std::string reply;
    bool emits;
  };
  const std::string id_required = "{\"success\":false,\"message\":\"ID不能为空\"}\n";
  // The cases run in order against one library: view 2 is first made the default, then deleted
  // while it is the default. Failures here also come with status 200, so the success member of the
  // body tells them apart, unlike a failed upload, which answers 400 or 500.
  const Case cases[] = {
      {http::verb::delete_, "/api/v1/views", id_required, false},
      {http::verb::delete_, "/api/v1/views?id=", id_required, false},
      {http::verb::delete_, "/api/v1/views?id=9",
       "{\"success\":false,\"message\":\"record not found\"}\n", false},
      {http::verb::put, "/api/v1/views", id_required, false},
      {http::verb::put, "/api/v1/views?id=x",
       "{\"success\":false,\"message\":\"parsing \\\"x\\\": invalid syntax\"}\n", false},
      {http::verb::put, "/api/v1/views?id=2", kOk, true},
      {http::verb::delete_, "/api/v1/views?id=2", kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    bus_.events.clear();
    auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, http::status::ok);
    EXPECT_EQ(body(reply), c.reply);
    EXPECT_EQ(bus_.events.size(), c.emits ? 1u : 0u);
  }
}

// A form that cannot be decoded is answered with its error where the field would be missing,
// even when the field itself came through, and nothing is changed.
TEST_F(ViewApiTest, UndecodableFormsAreAnsweredWithTheirError) {
  add_view("A", view_info("A"));
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    std::string content_type;
    std::string message;  // as the envelope writes it
    // For escape errors this stops before the quoted piece, so how the log quotes it is left open.
    std::string logged;
  };
  constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";
  // In `id=1&x=%` the id is readable and names an existing view, so a handler that went by the id
  // alone would delete view 1, which the row check at the end would show.
  const Case cases[] = {
      {http::verb::delete_, "/api/v1/views?id=%zz", "", "", R"(invalid URL escape \"%zz\")",
       "Error reading the view id from request: invalid URL escape"},
      {http::verb::delete_, "/api/v1/views?id=1&x=%", "", "", R"(invalid URL escape \"%\")",
       "Error reading the view id from request: invalid URL escape"},
      {http::verb::put, "/api/v1/views?id=1;x", "", "", "invalid semicolon separator in query",
       "Error reading the view id from request: invalid semicolon separator in query"},
      {http::verb::put, "/api/v1/views", "id=%g1", kUrlencoded, R"(invalid URL escape \"%g1\")",
       "Error reading the view id from request: invalid URL escape"},
      {http::verb::post, "/api/v1/views/bind_devices", "view=%zz", kUrlencoded,
       R"(invalid URL escape \"%zz\")",
       "Error reading the bound devices from request: invalid URL escape"},
      {http::verb::post, "/api/v1/views/bind_devices", "junk", "multipart/form-data; boundary=b",
       R"(multipart: no opening boundary \"--b\" in body)",
       "Error reading the bound devices from request: multipart: no opening boundary"},
      {http::verb::post, "/api/v1/views/bind_devices", "", "multipart/form-data",
       "no multipart boundary param in Content-Type",
       "Error reading the bound devices from request: no multipart boundary param in Content-Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    LogCapture log;
    auto reply = call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(reply.status, http::status::ok);
    EXPECT_EQ(body(reply), "{\"success\":false,\"message\":\"" + c.message + "\"}\n");
    EXPECT_EQ(log.lines_with(c.logged).size(), 1u) << log.text();
  }
  EXPECT_TRUE(bus_.events.empty());
  EXPECT_EQ(view_rows(), (Table{{"1", "A", "A", "1", "Dev", "NULL", "1"}}));
}

// A name longer than the file system takes fails at the first look for the view's directory;
// before the views directory exists, that is the staging directory of the extraction.
TEST_F(ViewApiTest, AnUploadNamedTooLongForTheFileSystemFails) {
  // Common Linux file systems take at most 255 bytes per name, so 300 characters fail in mkdir and
  // lstat alike.
  const std::string name(300, 'n');
  const std::string envelope = "{\"success\":false,\"message\":\"";
  auto reply = upload(name + ".zip", view_archive(view_info("Long")));
  EXPECT_EQ(reply.status, http::status::internal_server_error);
  EXPECT_EQ(body(reply), envelope + "handling file 0: index.html: mkdir " +
                             (views() / ".lumivar-importing" / "0" / name).string() +
                             ": file name too long\"}\n");

  // Adding A creates the views directory, so the second upload gets as far as looking for its own
  // directory and fails at lstat instead of at mkdir.
  add_view("A", view_info("A"));
  bus_.events.clear();
  reply = upload(name + ".zip", view_archive(view_info("Long")));
  EXPECT_EQ(reply.status, http::status::internal_server_error);
  EXPECT_EQ(body(reply),
            envelope + "lstat " + (views() / name).string() + ": file name too long\"}\n");
  EXPECT_TRUE(bus_.events.empty());
  EXPECT_EQ(view_rows().size(), 1u);
  // tree() lists hidden names as well, so this also shows that no staging directory is left behind
  // by the failed uploads.
  EXPECT_EQ(tree(views()), (std::vector<std::string>{"A/", "A/index.html", "A/view-info.json"}));
}

TEST_F(ViewApiTest, ChangeEmitsOnlyWhenTheDeviceChanges) {
  // The first change to A differs from the initial device and emits. The second is answered with
  // success as well but emits nothing, which leaves one event until B is chosen.
  EXPECT_EQ(body(call(http::verb::get, "/api/v1/views/change/A")), kOk);
  EXPECT_EQ(body(call(http::verb::get, "/api/v1/views/change/A")), kOk);
  EXPECT_EQ(bus_.events, kReload);
  EXPECT_EQ(library().CurrentDeviceId(), "A");
  call(http::verb::get, "/api/v1/views/change/B");
  EXPECT_EQ(bus_.events.size(), 2u);
}

TEST_F(ViewApiTest, BindDevicesAndRefreshEmit) {
  add_view("A", view_info("A"));
  // The binding travels as JSON inside one url-encoded form field; the sixth column of the row
  // then holds the devices as a JSON list.
  auto reply = call(http::verb::post, "/api/v1/views/bind_devices",
                    test::form_urlencode({{"view", R"({"id":1,"bound_devices":["D1"]})"}}),
                    "application/x-www-form-urlencoded");
  EXPECT_EQ(body(reply), kOk);
  EXPECT_EQ(bus_.events, kReload);
  EXPECT_EQ(view_rows()[0][5], R"(["D1"])");

  bus_.events.clear();
  reply = call(http::verb::post, "/api/v1/views/bind_devices");
  EXPECT_EQ(body(reply), "{\"success\":false,\"message\":\"数据不能为空\"}\n");
  EXPECT_TRUE(bus_.events.empty());

  // A is already in the library, so the refresh has no new directory to take in, but it still
  // emits.
  EXPECT_EQ(body(call(http::verb::post, "/api/v1/views/refresh_local")), kOk);
  EXPECT_EQ(bus_.events, kReload);
}

TEST_F(ViewApiTest, ReadingRoutesEmitNothing) {
  add_view("A", view_info("A", "Dev", 1, R"(,"meta_info":{"id":"m"},"alarm_definitions":[])"));
  for (const char* target : {"/api/v1/views", "/api/v1/views/default", "/api/v1/views/current_info",
                             "/view/", "/view/index.html"}) {
    SCOPED_TRACE(target);
    // The replies are not looked at, but call() fails the test when no route matches, so each
    // target must at least be routed.
    call(http::verb::get, target);
  }
  EXPECT_TRUE(bus_.events.empty());
}

TEST_F(ViewApiTest, OnlyGetReachesTheViewFiles) {
  add_view("A", view_info("A"));
  // The router is asked directly because call() treats a missing route as a failure. HEAD is not
  // served through the GET route, and the path needs its final slash.
  for (http::verb method : {http::verb::post, http::verb::put, http::verb::head}) {
    EXPECT_EQ(router_.match(method, "/view/").handler, nullptr);
  }
  EXPECT_NE(router_.match(http::verb::get, "/view/").handler, nullptr);
  EXPECT_EQ(router_.match(http::verb::get, "/view").handler, nullptr);
}

}  // namespace
}  // namespace lumivar::library::testing
