// The version endpoint and the debug export: exact reply bytes, the export file's lines, and
// every way an export can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;

// Posts debug records to the export endpoint of the running app, then reads the file it wrote or
// checks that nothing was written. export_form() sends the form with the Origin the endpoint
// takes, and failure_message() takes apart a failed reply. ExportLinesTest runs a table of inputs
// and exact file contents; the tests after it cover paths, data, origins and form encodings. A
// failed export still answers 200, so the body and the file system decide.
constexpr const char* kExport = "/api/v1/debug/export";
constexpr const char* kSuccess = "{\"success\":true,\"message\":\"\"}\n";
// The Origin of the shell windows' page, the only one the export takes.
const Headers kShellPage = {{"Origin", "lumivar://lumivar"}};

// gtest makes a new fixture object for each test, so `client` and `out` start fresh. A test that
// writes outside `out` has to clean up itself, as RelativeSavePathIsInTheWorkingDirectory does.
class EndpointsTest : public SharedAppTest {
 protected:
  // The export as the shell's page sends it.
  HttpResponse export_form(const FormFields& fields) {
    return client.post_form(kExport, fields, kShellPage);
  }

  // Asserts a failure envelope and returns its message.
  static std::string failure_message(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_TRUE(response.body.ends_with("}\n")) << response.body;
    // The false turns parse exceptions off: broken JSON comes back as a discarded value, which the
    // next check reports. ordered_json keeps the members as received, so begin() is the first one
    // sent; plain json sorts by name and would put "message" first.
    const auto json = nlohmann::ordered_json::parse(response.body, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.size() != 2 ||
        json.begin().key() != "success" || json["success"] != false ||
        !json["message"].is_string()) {
      ADD_FAILURE() << "not a failure envelope: " << response.body;
      return {};
    }
    return json["message"].get<std::string>();
  }

  HttpClient client;
  TempDir out{"lumivar-export"};
};

TEST_F(EndpointsTest, VersionReplyBytes) {
  const auto response = client.get("/api/v1/version");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body,
            "{\"build_date\":\"2024-12-24T08:11:08Z\",\"git_commit\":\"6f42766\",\"version\":"
            "\"v2.0.0-beta.12\"}\n");
  EXPECT_EQ(response.header_values("Content-Type"), std::vector<std::string>{"application/json"});
}

// An export that succeeds, and the exact file it leaves.
struct ExportCase {
  // `name` becomes part of the test's name, so it has to be unique and made of letters and digits.
  // `data` is the JSON text of the form field, and `file` holds the expected bytes, line ends
  // included.
  const char* name;
  std::string data;
  std::string file;
};

class ExportLinesTest : public EndpointsTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportLinesTest, WritesOneLinePerRecord) {
  const auto path = out / "debug.txt";
  const auto response = export_form({{"save_path", path.string()}, {"data", GetParam().data}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, kSuccess);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(read_file(path), GetParam().file);
}

std::string record(const char* timestamp, const char* type, const char* content) {
  return std::string("{\"timestamp\":\"") + timestamp + "\",\"type\":\"" + type +
         "\",\"content\":\"" + content + "\"}";
}

// The fraction has exactly three digits: .5 becomes .500, no fraction .000, and .123456 becomes
// .123. A line break inside `content` goes out as it is, so one record can span two lines. Missing
// members do not fail: the time falls back to year 1 and a text to nothing, which leaves "<A> "
// with its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Records, ExportLinesTest,
    ::testing::Values(
        ExportCase{"EmptyArray", "[]", ""}, ExportCase{"Null", "null", ""},
        ExportCase{"Utc", "[" + record("2024-12-24T08:11:08.123456Z", "A", "B") + "]",
                   "[2024-12-24 08:11:08.123] - <A> B\n"},
        // The zone of the text is kept: no conversion to UTC or to local time.
        ExportCase{"EastOfUtc", "[" + record("2024-12-24T16:11:08.5+08:00", "recv", "x") + "]",
                   "[2024-12-24 16:11:08.500] - <recv> x\n"},
        ExportCase{"WestOfUtc", "[" + record("2024-12-24T01:02:03-05:30", "send", "y") + "]",
                   "[2024-12-24 01:02:03.000] - <send> y\n"},
        // Digits below the millisecond are dropped, not rounded.
        ExportCase{"Truncated", "[" + record("2024-12-31T23:59:59.999999999Z", "A", "B") + "]",
                   "[2024-12-31 23:59:59.999] - <A> B\n"},
        ExportCase{"InOrderAndAsReceived",
                   "[" + record("2024-01-02T03:04:05.006Z", "发送", "{\\\"a\\\":1}") + "," +
                       record("2024-01-02T03:04:05.007Z", "<b>", "l1\\nl2 & \\u003c") + "]",
                   "[2024-01-02 03:04:05.006] - <发送> {\"a\":1}\n"
                   "[2024-01-02 03:04:05.007] - <<b>> l1\nl2 & <\n"},
        ExportCase{"MissingMembers", R"([{"type":"A"},{"timestamp":null,"content":"C"}])",
                   "[0001-01-01 00:00:00.000] - <A> \n[0001-01-01 00:00:00.000] - <> C\n"},
        // Names match exactly; others are ignored.
        ExportCase{
            "OtherNamesIgnored",
            R"([{"Type":"X","type":"t","extra":[1,{"a":null}],"timestamp":"2024-12-24T08:11:08Z"}])",
            "[2024-12-24 08:11:08.000] - <t> \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointsTest, ExportEmptiesAnExistingFile) {
  const auto path = out / "old.txt";
  write_file(path, "old content\n");
  // No records means nothing to write, so the file ends up empty only if the old content is cut
  // off.
  EXPECT_EQ(export_form({{"save_path", path.string()}, {"data", "[]"}}).body, kSuccess);
  EXPECT_EQ(read_file(path), "");
}

TEST_F(EndpointsTest, ExportCreatesFilesWithMode0644) {
  const auto path = out / "new.txt";
  EXPECT_EQ(export_form({{"save_path", path.string()}, {"data", "[]"}}).body, kSuccess);
  // The mask can be read only by setting it, so 0 is put in for a moment and the old one restored
  // at once. The comparison needs the app to run with this process's mask: 022 gives 0644, 027
  // gives 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(EndpointsTest, RelativeSavePathIsInTheWorkingDirectory) {
  const std::string name = "relative-export.txt";
  EXPECT_EQ(export_form({{"save_path", name}, {"data", "[]"}}).body, kSuccess);
  EXPECT_TRUE(fs::exists(app().work_dir() / name));
  fs::remove(app().work_dir() / name);
}

TEST_F(EndpointsTest, EmptySavePathComesFirst) {
  const std::string expected = "{\"success\":false,\"message\":\"save path cannot be empty\"}\n";
  // The first case has bad data as well, yet the path message must win, so the path is checked
  // before the data is decoded. A missing field counts as an empty one.
  const FormFields cases[] = {
      {{"save_path", ""}, {"data", "not json"}},
      {{"data", "[]"}},
      {},
  };
  for (const auto& fields : cases) {
    const auto response = export_form(fields);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, expected) << form_urlencode(fields);
  }
}

TEST_F(EndpointsTest, UndecodableDataTouchesNoFile) {
  const auto fresh = out / "fresh.txt";
  const auto existing = out / "existing.txt";
  write_file(existing, "keep me\n");
  // Each text must be refused before the file is opened, as opening would create `fresh` or empty
  // `existing`. Among them are a second value after the array, a day not in the calendar (31
  // February), a repeated member, a byte that is not valid UTF-8 and an unfinished array.
  const char* cases[] = {
      "",
      "not json",
      "{}",
      "[1]",
      "[] []",
      "[{\"type\":1}]",
      "[{\"timestamp\":\"yesterday\"}]",
      "[{\"timestamp\":\"2024-12-24\"}]",
      "[{\"timestamp\":\"2024-12-24 08:11:08Z\"}]",
      "[{\"timestamp\":\"2023-02-31T08:11:08Z\"}]",
      "[{\"type\":\"a\",\"type\":\"b\"}]",
      "[{\"content\":\"\xff\"}]",
      "[{\"content\":\"B\"}",
  };
  for (const char* data : cases) {
    for (const auto& path : {fresh, existing}) {
      const auto message =
          failure_message(export_form({{"save_path", path.string()}, {"data", data}}));
      EXPECT_FALSE(message.empty()) << data;
    }
    EXPECT_FALSE(fs::exists(fresh)) << data;
    EXPECT_EQ(read_file(existing), "keep me\n") << data;
  }
}

TEST_F(EndpointsTest, UnwritablePathFailsAndLogsNothing) {
  const std::string before = app().text(Stream::err);
  const fs::path cases[] = {out / "missing-dir/x.txt", out.path()};
  for (const auto& path : cases) {
    EXPECT_FALSE(
        failure_message(export_form({{"save_path", path.string()}, {"data", "[]"}})).empty())
        << path;
  }
  EXPECT_FALSE(fs::exists(out / "missing-dir"));
  EXPECT_EQ(app().text(Stream::err), before);
}

// The export writes only a regular file or a new one, never through a symbolic link, and only for
// the shell's page: a view's script (Origin of this server, "null" when sandboxed) or a request
// without Origin writes nothing.
TEST_F(EndpointsTest, ExportWritesOnlyRegularFilesForTheShellPage) {
  const fs::path target = out / "target.sh";
  write_file(target, "kept\n");
  const fs::path link = out / "link.sh";
  fs::create_symlink(target, link);
  const fs::path fifo = out / "fifo";
  // Nobody reads from the fifo, so a blocking open for writing would hang. The error text expected
  // for it belongs to ENXIO, which a non-blocking open gives at once; the one for the link belongs
  // to ELOOP, which O_NOFOLLOW causes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = "[" + record("2024-12-24T08:11:08Z", "A", "echo owned") + "]";

  EXPECT_EQ(failure_message(export_form({{"save_path", link.string()}, {"data", data}})),
            "open " + link.string() + ": too many levels of symbolic links");
  EXPECT_EQ(failure_message(export_form({{"save_path", fifo.string()}, {"data", data}})),
            "open " + fifo.string() + ": no such device or address");
  const fs::path dangling = out / "dangling";
  fs::create_symlink(out / "made-through-a-link", dangling);
  EXPECT_FALSE(
      failure_message(export_form({{"save_path", dangling.string()}, {"data", data}})).empty());
  EXPECT_FALSE(fs::exists(out / "made-through-a-link"));
  EXPECT_EQ(read_file(target), "kept\n");

  const fs::path fresh = out / "fresh.txt";
  for (const Headers& origin :
       {Headers{}, Headers{{"Origin", "http://127.0.0.1:8149"}}, Headers{{"Origin", "null"}}}) {
    const auto response =
        client.post_form(kExport, {{"save_path", fresh.string()}, {"data", data}}, origin);
    // No Origin and the server's own origin give 200, "null" gives 403; in all three cases the
    // file must stay absent.
    EXPECT_EQ(response.status, origin.empty() || origin[0].second != "null" ? 200u : 403u);
    EXPECT_FALSE(fs::exists(fresh)) << response.body;
  }
  // Same path and data as in the loop, so it was the Origin that kept the file from being written.
  EXPECT_EQ(export_form({{"save_path", fresh.string()}, {"data", data}}).body, kSuccess);
  EXPECT_EQ(read_file(fresh), "[2024-12-24 08:11:08.000] - <A> echo owned\n");
}

TEST_F(EndpointsTest, FormValuesFromQueryAndMultipartBodies) {
  const auto a = out / "a.txt";
  const auto b = out / "b.txt";
  const std::string line = "[" + record("2024-12-24T08:11:08Z", "A", "B") + "]";
  const std::string expected = "[2024-12-24 08:11:08.000] - <A> B\n";

  // From the query alone.
  auto response = client.post_form(
      std::string(kExport) + "?" + form_urlencode({{"save_path", a.string()}, {"data", line}}), {},
      kShellPage);
  EXPECT_EQ(response.body, kSuccess);
  EXPECT_EQ(read_file(a), expected);

  // A URL-encoded body wins over the query.
  response =
      client.post_form(std::string(kExport) + "?" + form_urlencode({{"save_path", b.string()}}),
                       {{"save_path", a.string()}, {"data", "[]"}}, kShellPage);
  EXPECT_EQ(response.body, kSuccess);
  // The first step left a line in `a`, so an empty file shows that the body's path and its "[]"
  // were both used. The query named `b`, which must not exist yet.
  EXPECT_EQ(read_file(a), "");
  EXPECT_FALSE(fs::exists(b));

  // A multipart body.
  MultipartBody multipart;
  multipart.add_field("save_path", b.string()).add_field("data", line);
  response = client.post_multipart(kExport, multipart, kShellPage);
  EXPECT_EQ(response.body, kSuccess);
  EXPECT_EQ(read_file(b), expected);
}

TEST_F(EndpointsTest, MessagesEscapeHtmlCharacters) {
  // Whatever the decoder or the operating system says, "<", ">" and "&" never appear raw.
  const FormFields cases[] = {
      {{"save_path", (out / "x.txt").string()}, {"data", "<&>"}},
      {{"save_path", (out / "no<such>&dir/x.txt").string()}, {"data", "[]"}},
  };
  for (const auto& fields : cases) {
    const auto response = export_form(fields);
    const std::string message = failure_message(response);
    EXPECT_EQ(response.body.find_first_of("<>&"), std::string::npos) << response.body;
    // When the text carries one of them, it is there in the \u form.
    EXPECT_EQ(message.find('<') != std::string::npos,
              response.body.find("\\u003c") != std::string::npos)
        << response.body;
  }
}

}  // namespace
}  // namespace lumivar::test
