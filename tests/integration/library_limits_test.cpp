// What the view library and the form decoder refuse to spend, through the real binary: archive
// limits (bytes, entries, compression ratio), description size on import and rescan, URL-encoded
// floods, uploads at once, bad settings; and library writes that run side by side (uploads,
// rescans, removals, bindings) keeping rows and directories one to one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;

// The tests compare whole bodies with ==, so the member order, the empty message and the closing
// newline all count.
constexpr const char* kOk = "{\"success\":true,\"message\":\"\"}\n";

// The message goes in unescaped, so a caller must pass text without quotes, backslashes or control
// characters, or already escaped as JSON writes them.
std::string failure(const std::string& message) {
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

// `extra` is spliced in raw after the version, so it must be empty or start with its own comma:
// `,"pad":"x"` gives `..."version":1,"pad":"x"}`.
std::string description(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","device_name":"Dev","version":1)" + extra + "}";
}

// The callers upload the result as `name`.zip, so the file name and the name in the description
// agree and the expected directory is `name` either way.
std::string view_archive(const std::string& name, const std::string& extra = "") {
  return ZipBuilder()
      .file("view-info.json", description(name, extra))
      .file("index.html", "<p>" + name + "</p>")
      .bytes();
}

// Letters that deflate no better than about 2:1.
std::string random_letters(std::size_t size) {
  // The seed is fixed, so each run sends the same bytes. Poor compression matters: the text has to
  // stay far below the archive ratio limit, or that limit would answer in place of the one on the
  // description.
  std::mt19937 random(7);
  std::string text(size, 'a');
  for (char& c : text) {
    // The remainder is 0 to 25, which gives 'a' to 'z': nothing that would need escaping inside a
    // JSON string.
    c = static_cast<char>('a' + random() % 26);
  }
  return text;
}

// The response is handed back unchecked, because some callers expect a refusal and others a
// success. Threads that upload side by side each bring a client of their own.
HttpResponse upload(HttpClient& client, const std::string& file_name, const std::string& bytes) {
  MultipartBody form;
  form.add_file("file", file_name, bytes);
  return client.post_multipart("/api/v1/views", form);
}

// The listed views as dir_name → id.
std::multimap<std::string, std::uint64_t> listed(HttpClient& client) {
  // A multimap keeps two rows that name the same directory; a plain map would drop the second and
  // hide the very duplicate the race test looks for.
  std::multimap<std::string, std::uint64_t> views;
  // With exceptions turned off, a body that is not JSON parses to a discarded value. That is no
  // object, so the result is an empty map.
  const auto json = nlohmann::json::parse(client.get("/api/v1/views").body, nullptr, false);
  if (json.is_object() && json["data"]["views"].is_array()) {
    for (const auto& view : json["data"]["views"]) {
      views.emplace(view.value("dir_name", ""), view.value("id", std::uint64_t{0}));
    }
  }
  return views;
}

// The names come out in key order, with a repeated directory repeated here, so expected lists must
// be sorted the same way.
std::vector<std::string> listed_names(HttpClient& client) {
  std::vector<std::string> names;
  for (const auto& [name, id] : listed(client)) {
    names.push_back(name);
  }
  return names;
}

// Everything below `dir`, relative, sorted; directories end with "/".
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the loop then never starts
  // and the result is empty, the same as for an existing directory with nothing in it.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The peak resident size of a process, in KiB.
std::uint64_t peak_rss_kib(pid_t pid) {
  // VmHWM is a high-water mark that does not fall when memory is freed. A test therefore reads it
  // before and after a request and bounds the growth; a short spike in between still shows.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      // The substr skips the six characters of "VmHWM:"; stoull then passes over the blanks and
      // stops at the unit.
      return std::stoull(line.substr(6));
    }
  }
  return 0;
}

// The body is sent exactly as written, with no encoding step, so a test controls its length in
// bytes and its number of pairs, and can use PUT as well.
HttpResponse form_request(HttpClient& client, const std::string& method, const std::string& target,
                          const std::string& body) {
  return client.send(HttpRequest{
      .method = method,
      .target = target,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = body,
  });
}

// Both limits are set low enough for small archives to pass them, while the ratio keeps its
// default. After the refusals, a good archive under one of the refused names must import, which
// shows that no leftover occupies that name.
TEST(LibraryLimitsTest, ArchivesPastALimitAreRefusedAndLeaveNothing) {
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_ARCHIVE_MAX_BYTES", "8388608"},
                                       {"LUMIVAR_ARCHIVE_MAX_ENTRIES", "50"}}});
  HttpClient client;
  const fs::path views = app.work_dir() / "hmi-device-views";
  // This makes 62 entries against a limit of 50. Positions count from 0: the description is 0, the
  // page is 1 and f0.txt is 2, so the 51st entry, at position 50, is f48.txt, the one the expected
  // error names.
  ZipBuilder many;
  many.file("view-info.json", description("Many")).file("index.html", "<p/>");
  for (int i = 0; i < 60; ++i) {
    many.file("f" + std::to_string(i) + ".txt", "x");
  }
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  // Two of these come to 6291456 bytes and fit in 8388608; the third brings the sum to 9437184, so
  // the refusal falls on c.bin. They are stored uncompressed, which keeps the ratio limit out of
  // that case.
  const std::string three_mib(3 << 20, 'x');
  // Each expected error names the entry at which unpacking stopped. The 64 MiB of zeros would
  // break the byte limit too, so the last text also pins that the ratio is what stops them.
  const std::vector<Case> cases = {
      {"Bytes",
       ZipBuilder()
           .file("view-info.json", description("Bytes"))
           .file("a.bin", three_mib, ZipMethod::store)
           .file("b.bin", three_mib, ZipMethod::store)
           .file("c.bin", three_mib, ZipMethod::store)
           .bytes(),
       "handling file 3: c.bin: archive unpacks to more than 8388608 bytes "
       "(LUMIVAR_ARCHIVE_MAX_BYTES)"},
      {"Many", many.bytes(),
       "handling file 50: f48.txt: archive holds more than 50 entries "
       "(LUMIVAR_ARCHIVE_MAX_ENTRIES)"},
      // A bomb: 64 MiB of zeros in a few hundred bytes, under the default ratio.
      {"Bomb",
       ZipBuilder()
           .file("view-info.json", description("Bomb"))
           .file("zeros.bin", std::string(64 << 20, '\0'), ZipMethod::bzip2)
           .bytes(),
       "handling file 1: zeros.bin: entry is compressed more than 1000:1 "
       "(LUMIVAR_ARCHIVE_MAX_RATIO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = upload(client, c.name + ".zip", c.archive);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, failure(c.error));
    // Row and directory are checked apart, since either could be left behind without the other.
    EXPECT_EQ(listed_names(client), std::vector<std::string>{});
    EXPECT_EQ(tree(views), std::vector<std::string>{});
  }
  EXPECT_EQ(upload(client, "Bytes.zip", view_archive("Bytes")).body, kOk);
  EXPECT_EQ(listed_names(client), std::vector<std::string>{"Bytes"});
}

TEST(LibraryLimitsTest, AnOversizedDescriptionIsRefusedOnImportAndNeverReadByARescan) {
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_VIEW_INFO_MAX_BYTES", "1048576"}}});
  HttpClient client;
  const fs::path views = app.work_dir() / "hmi-device-views";

  // The padding is 2 MiB, twice the limit on the description, so the size is exceeded whatever the
  // other fields add.
  const std::string big = view_archive("Big", R"(,"pad":")" + random_letters(2 << 20) + "\"");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the first leaves nothing in the way
    const auto response = upload(client, "Big.zip", big);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, failure("read hmi-device-views/Big/view-info.json: larger than "
                                     "1048576 bytes (LUMIVAR_VIEW_INFO_MAX_BYTES)"));
    EXPECT_EQ(tree(views), std::vector<std::string>{});
    EXPECT_EQ(listed_names(client), std::vector<std::string>{});
  }
  EXPECT_EQ(upload(client, "Big.zip", view_archive("Big")).body, kOk);

  // 40 MB copied in by hand: the rescan refuses it unread and takes the directory in with what
  // it read, nothing (reading it whole cost some 900 MB).
  fs::create_directories(views / "Hand");
  {
    std::ofstream out(views / "Hand" / "view-info.json", std::ios::binary);
    out << R"({"name":"Hand","pad":")" << std::string(40'000'000, 'x') << "\"}";
  }
  // The peak is taken after the uploads, so what they used is already in it and only the rescan
  // can raise it. The allowance of 200 MiB leaves room for ordinary work but not for parsing the
  // whole 40 MB.
  const std::uint64_t before = peak_rss_kib(app.pid());
  // One refused description does not fail the rescan: the answer is still a success, and the
  // reason appears only in the app's error output, checked below.
  EXPECT_EQ(client.post_form("/api/v1/views/refresh_local", {}).body, kOk);
  EXPECT_LT(peak_rss_kib(app.pid()), before + 200 * 1024);
  EXPECT_EQ(listed_names(client), (std::vector<std::string>{"Big", "Hand"}));
  EXPECT_NE(app.text(Stream::err)
                .find("read hmi-device-views/Hand/view-info.json: larger than "
                      "1048576 bytes (LUMIVAR_VIEW_INFO_MAX_BYTES)"),
            std::string::npos);
}

TEST(LibraryLimitsTest, UrlEncodedFormsPastTheirLimitsAreRefusedUndecoded) {
  {
    // `a&a&…` cost some fifty times its size when every pair was decoded (10 MiB: 535 MB).
    LV_START_APP(app);
    HttpClient client;
    std::string flood = "id=1";
    // Each step adds two bytes and one pair. From 4 bytes the loop ends at 1048574, just under 1
    // MiB, with 524286 pairs: far beyond the 1000 values allowed in a body of modest size.
    while (flood.size() + 2 < (1u << 20)) {
      flood += "&a";
    }
    const std::uint64_t before = peak_rss_kib(app.pid());
    EXPECT_EQ(form_request(client, "PUT", "/api/v1/views", flood).body,
              failure("http: too many form values (more than 1000, LUMIVAR_FORM_MAX_VALUES)"));
    EXPECT_LT(peak_rss_kib(app.pid()), before + 40 * 1024);
    // The flood opens with a valid id=1. That no default view is set afterwards shows the request
    // was dropped whole, not acted on up to the limit.
    EXPECT_EQ(client.get("/api/v1/views/default").body, failure("default view is not set"));
  }
  LV_START_APP(
      app, AppOptions{.env = {{"LUMIVAR_FORM_MAX_BYTES", "64"}, {"LUMIVAR_FORM_MAX_VALUES", "3"}}});
  HttpClient client;
  // "id=1&pad=" is 9 bytes and the padding 60, so the body has 69 against a limit of 64, with only
  // two values: the size alone refuses it.
  EXPECT_EQ(form_request(client, "PUT", "/api/v1/views", "id=1&pad=" + std::string(60, 'x')).body,
            failure("http: POST too large"));
  // Query and body values count together: b and c from the query plus id and d from the body make
  // 4, though neither side alone passes 3.
  EXPECT_EQ(form_request(client, "PUT", "/api/v1/views?b=2&c=3", "id=1&d=4").body,
            failure("http: too many form values (more than 3, LUMIVAR_FORM_MAX_VALUES)"));
  // Three values in all, exactly the limit, are still accepted.
  EXPECT_EQ(form_request(client, "PUT", "/api/v1/views?b=2", "id=1&c=3").body, kOk);
}

TEST(LibraryLimitsTest, UploadsBeyondTheLimitAtOnceAreBusyAndLeaveNothing) {
  // Each import unpacks 128 MiB (a second or more); four arrive within milliseconds.
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_ARCHIVE_MAX_RATIO", "1000000000"}}});
  const fs::path views = app.work_dir() / "hmi-device-views";
  // Zeros under bzip2 make an archive that is quick to send and slow to unpack, so the imports
  // overlap. The ratio limit is raised above because it would otherwise refuse these at once.
  auto slow = [](const std::string& name) {
    return ZipBuilder()
        .file("view-info.json", description(name))
        .file("zeros.bin", std::string(128 << 20, '\0'), ZipMethod::bzip2)
        .bytes();
  };
  const std::vector<std::string> names = {"U0", "U1", "U2", "U3"};
  std::vector<std::string> archives;
  // All archives are built before the first thread starts; compressing inside the threads would
  // spread out the arrivals.
  for (const auto& name : names) {
    archives.push_back(slow(name));
  }
  // The vector has its full size before the threads start and is not resized, so each thread can
  // write its own element without a lock.
  std::vector<HttpResponse> responses(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the joins below.
    threads.emplace_back([&, i] {
      HttpClient client;
      responses[i] = upload(client, names[i] + ".zip", archives[i]);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<std::string> imported;
  int busy = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (responses[i].body == kOk) {
      imported.push_back(names[i]);
      continue;
    }
    ++busy;
    EXPECT_EQ(responses[i].status, 503u);
    EXPECT_EQ(responses[i].body,
              failure("busy: too many uploads at once, try again when one has finished"));
    EXPECT_FALSE(fs::exists(views / names[i]));
  }
  // How many get in depends on timing, so only bounds are checked: of four uploads, two or three
  // import and the others are turned away.
  EXPECT_GE(busy, 1);
  EXPECT_GE(imported.size(), 2u);
  HttpClient client;
  // `imported` was filled in the order U0 to U3, which is also the sorted order of the listing, so
  // the two compare directly.
  EXPECT_EQ(listed_names(client), imported);
  // One more upload succeeds, so the finished and the refused ones have given their places back.
  EXPECT_EQ(upload(client, "After.zip", view_archive("After")).body, kOk);
}

TEST(LibraryLimitsTest, ABadSettingStopsTheStart) {
  for (const char* name : {"LUMIVAR_ARCHIVE_MAX_BYTES", "LUMIVAR_DISK_RESERVE_BYTES",
                           "LUMIVAR_MAX_UPLOADS", "LUMIVAR_FORM_MAX_VALUES"}) {
    SCOPED_TRACE(name);
    // "12x" starts with a valid number, so a parser that stops at the first bad character would
    // accept it as 12. The test waits for the process to exit, not for a server to answer.
    AppProcess app(AppOptions{.env = {{name, "12x"}}});
    auto status = app.wait_exit(AppProcess::kStartTimeout);
    ASSERT_TRUE(status) << app.describe();
    EXPECT_EQ(*status, ExitStatus::exited(1));
    // The text is matched only up to the start of the range, so the bounds themselves are not
    // pinned here.
    EXPECT_NE(app.text(Stream::err).find(std::string(name) + " must be a whole number from "),
              std::string::npos)
        << app.describe();
  }
}

// Uploads, rescans, removals and bindings from four clients at once. Each view directory ends
// up with exactly one row and each row with its directory (a rescan used to give an upload's
// directory a second row, whose removal then took the directory of the other).
TEST(LibraryRacesTest, RowsAndDirectoriesStayOneToOneUnderConcurrentWrites) {
  LV_START_APP(app);
  const fs::path views = app.work_dir() / "hmi-device-views";
  // A description that takes a while to read widens the window between the move and the row.
  std::string definitions = R"(,"data_definitions":[)";
  // The 30000 definitions come to about 1.9 MB of JSON, which the default limits still let in.
  for (int i = 0; i < 30000; ++i) {
    definitions += (i > 0 ? "," : "") + std::string(R"({"key":"data_)") + std::to_string(i) +
                   R"(","name":"point","rule":"number","decimal":1})";
  }
  definitions += "]";
  // The count starts at the number of uploading threads, before any of them runs, so the rescanner
  // and the binder cannot see zero early. They go on until both uploaders are done.
  std::atomic<int> uploaders{2};
  // One list for each uploader, picked by `which`, so neither needs a lock; they are read only
  // after the joins.
  std::vector<std::string> errors[2];
  // Views that stay, and views removed as soon as they are in.
  auto uploads = [&](int which, const std::string& prefix, int count, bool remove) {
    HttpClient client;
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      auto response = upload(client, name + ".zip", view_archive(name, definitions));
      if (response.body != kOk) {
        errors[which].push_back(name + ": " + response.body);
      }
      // The upload's answer carries no id, so it is looked up by directory name. Were there two
      // rows for the name, both would be deleted, and a failing second removal would be recorded.
      for (const auto& [dir_name, id] : listed(client)) {
        if (remove && dir_name == name) {
          response = client.send(
              HttpRequest{.method = "DELETE", .target = "/api/v1/views?id=" + std::to_string(id)});
          if (response.body != kOk) {
            errors[which].push_back(name + ": " + response.body);
          }
        }
      }
    }
    --uploaders;
  };
  std::thread keeper(uploads, 0, "V", 12, false);
  std::thread remover(uploads, 1, "D", 6, true);
  // The answers of the rescans are ignored; they are there to run into the uploads, and the state
  // at the end is what is judged.
  std::thread rescanner([&] {
    HttpClient client;
    while (uploaders > 0) {
      (void)client.post_form("/api/v1/views/refresh_local", {});
    }
  });
  std::thread binder([&] {
    HttpClient client;
    while (uploaders > 0) {
      // The listing may be stale by the time a binding is sent, as the remover can delete that
      // view in between, so a failed binding is no error here.
      for (const auto& [name, id] : listed(client)) {
        (void)client.post_form(
            "/api/v1/views/bind_devices",
            {{"view", R"({"id":)" + std::to_string(id) + R"(,"bound_devices":["d"]})"}});
      }
    }
  });
  for (std::thread* thread : {&keeper, &remover, &rescanner, &binder}) {
    thread->join();
  }
  EXPECT_EQ(errors[0], std::vector<std::string>{});
  EXPECT_EQ(errors[1], std::vector<std::string>{});

  HttpClient client;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    expected.push_back("V" + std::to_string(i));
  }
  // Names sort as text, with V10 and V11 before V2, while the loop above made them in number
  // order.
  std::sort(expected.begin(), expected.end());
  // A second row for a directory would repeat its name here, a lost row would be missing, and a D
  // view that came back after its removal would be extra.
  EXPECT_EQ(listed_names(client), expected);
  std::vector<std::string> directories;
  for (const auto& entry : fs::directory_iterator(views)) {
    directories.push_back(entry.path().filename().string());
  }
  std::sort(directories.begin(), directories.end());
  // The same list must match the directories on disk, which catches one left without a row and a
  // row whose directory is gone.
  EXPECT_EQ(directories, expected);
}

}  // namespace
}  // namespace lumivar::test
