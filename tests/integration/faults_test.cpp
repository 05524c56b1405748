// Faults around the view library through the real binary: a full disk during an import, an
// import that stops at the disk reserve, an hmi.db held locked by another process, and a
// process killed in the middle of an import.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOk = "{\"success\":true,\"message\":\"\"}\n";

std::string view_archive(const std::string& name) {
  return ZipBuilder()
      .file("view-info.json", R"({"name":")" + name + R"(","device_name":"Dev","version":1})")
      .file("index.html", "<p>" + name + "</p>")
      .bytes();
}

HttpResponse upload(HttpClient& client, const std::string& file_name, const std::string& bytes) {
  MultipartBody form;
  form.add_file("file", file_name, bytes);
  return client.post_multipart("/api/v1/views", form);
}

// The "dir_name" of every listed view, newest first.
std::vector<std::string> listed(HttpClient& client) {
  auto reply = client.get("/api/v1/views");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  std::vector<std::string> names;
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_object() && parsed["data"]["views"].is_array()) {
    for (const auto& view : parsed["data"]["views"]) {
      names.push_back(view.value("dir_name", ""));
    }
  }
  return names;
}

// Every file and directory below `dir`, relative; directories end with "/".
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

using ::lumivar::test::eventually;

// Whether this process may mount a tmpfs in a mount namespace of its own.
bool can_mount_tmpfs() {
  TempDir probe("lumivar-mount-probe");
  ChildProcess child(SpawnOptions{
      .program = "/usr/bin/unshare",
      .args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
               "mount -t tmpfs -o size=1m lumivar-probe \"$0\"", probe.path().string()},
  });
  auto status = child.wait_for(10s);
  return status == ExitStatus::exited(0);
}

// Starts the app in a mount namespace of its own with a tmpfs of `size` as its working
// directory `work`. Null when no tmpfs can be mounted here (the reason in `skipped`).
std::unique_ptr<AppProcess> start_on_tmpfs(const TempDir& work, const std::string& size,
                                           EnvVars env, std::string& skipped) {
  if (!can_mount_tmpfs()) {
    skipped = "cannot mount a tmpfs in a mount namespace here";
    return nullptr;
  }
  const std::string script = "mount -t tmpfs -o size=" + size +
                             " lumivar-full \"$0\" || exit 97; cd \"$0\" && exec \"$1\" -b";
  auto app = std::make_unique<AppProcess>(AppOptions{
      .args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
               work.path().string(), app_binary().string()},
      .work_dir = work.path(),
      .env = std::move(env),
      .binary = "/usr/bin/unshare",
  });
  if (auto ready = app->wait_ready(); !ready) {
    if (app->wait_exit(0ms) == ExitStatus::exited(97)) {
      skipped = "cannot mount a tmpfs here: " + app->describe();
      return nullptr;
    }
    ADD_FAILURE() << ready.message();
    skipped = "the app did not start";
    return nullptr;
  }
  return app;
}

// What the app sees of its working directory, through its own mount namespace.
fs::path seen_by(AppProcess& app, const TempDir& work) {
  return fs::path("/proc") / std::to_string(app.pid()) / "root" / work.path().relative_path();
}

// Free bytes of the file system holding `path`.
std::uint64_t free_bytes(const fs::path& path) {
  return fs::space(path).available;
}

TEST(FaultTest, AFullDiskFailsTheImportClearlyAndRecordsNothing) {
  // The app runs with a 1 MiB tmpfs as its working directory and no reserve, so that the disk
  // really fills.
  TempDir work("lumivar-full-disk");
  std::string skipped;
  auto started = start_on_tmpfs(work, "1m", {{"LUMIVAR_DISK_RESERVE_BYTES", "0"}}, skipped);
  if (!started) {
    GTEST_SKIP() << skipped;
  }
  AppProcess& app = *started;
  HttpClient client;
  const fs::path inside = seen_by(app, work);

  // The description comes first, so an extraction in place would leave a view behind.
  const std::string too_big = ZipBuilder()
                                  .file("view-info.json", R"({"name":"Big","version":1})")
                                  .file("index.html", "<p>big</p>")
                                  .file("data.bin", std::string(4 << 20, '\0'))
                                  .bytes();
  auto failed = upload(client, "Big.zip", too_big);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_NE(failed.body.find("handling file 2: data.bin: "), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("no space left on device"), std::string::npos) << failed.body;
  EXPECT_EQ(listed(client), std::vector<std::string>{});
  EXPECT_EQ(tree(inside / "hmi-device-views"), std::vector<std::string>{});

  // The failed import gave its space back: the next ones work, the same name included.
  EXPECT_EQ(upload(client, "Panel.zip", view_archive("Panel")).body, kOk);
  EXPECT_EQ(upload(client, "Big.zip", view_archive("Big")).body, kOk);
  EXPECT_EQ(listed(client), (std::vector<std::string>{"Big", "Panel"}));
  EXPECT_TRUE(fs::exists(inside / "hmi-device-views" / "Panel" / "index.html"));
}

TEST(FaultTest, AnImportStopsBeforeTheDiskReserveAndGivesItsSpaceBack) {
  // 64 MiB of disk, 40 MiB of it to stay free; the view would unpack to 48 MiB.
  TempDir work("lumivar-reserve");
  std::string skipped;
  auto started = start_on_tmpfs(work, "64m",
                                {{"LUMIVAR_DISK_RESERVE_BYTES", std::to_string(40 << 20)},
                                 {"LUMIVAR_ARCHIVE_MAX_RATIO", "1000000000"}},
                                skipped);
  if (!started) {
    GTEST_SKIP() << skipped;
  }
  AppProcess& app = *started;
  HttpClient client;
  const fs::path inside = seen_by(app, work);
  const std::uint64_t free_at_start = free_bytes(inside);

  const std::string large = ZipBuilder()
                                .file("view-info.json", R"({"name":"Large","version":1})")
                                .file("data.bin", std::string(48 << 20, '\0'), ZipMethod::bzip2)
                                .bytes();
  auto failed = upload(client, "Large.zip", large);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body,
            "{\"success\":false,\"message\":\"handling file 1: data.bin: writing would leave "
            "less than 41943040 bytes free on the disk (LUMIVAR_DISK_RESERVE_BYTES)\"}\n");
  EXPECT_EQ(listed(client), std::vector<std::string>{});
  EXPECT_EQ(tree(inside / "hmi-device-views"), std::vector<std::string>{});
  // hmi.db may have grown by a page or two meanwhile.
  EXPECT_GT(free_bytes(inside) + (1 << 20), free_at_start);

  EXPECT_EQ(upload(client, "Panel.zip", view_archive("Panel")).body, kOk);
  EXPECT_EQ(listed(client), std::vector<std::string>{"Panel"});
}

TEST(FaultTest, ALockedDatabaseFailsTheRequestWithTheBusyErrorAndServingGoesOn) {
  TempDir work("lumivar-locked-db");
  {
    LV_START_APP(app, AppOptions{.work_dir = work.path()});
    HttpClient client;
    ASSERT_EQ(upload(client, "Panel.zip", view_archive("Panel")).body, kOk);
  }
  LV_START_APP(app, AppOptions{.work_dir = work.path()});
  // Another process (sqlite3, fed through a pipe) takes hmi.db's exclusive lock and holds it.
  const fs::path commands = work / "holder.in";
  ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
  ChildProcess holder(SpawnOptions{
      .program = "/bin/sh",
      .args = {"-c", "exec sqlite3 hmi.db < holder.in"},
      .work_dir = work.path(),
      .env = {},
      .stdout_path = work / "holder.out",
      .stderr_path = work / "holder.err",
  });
  std::ofstream feed(commands);  // opens once sqlite3 has opened its end
  feed << "BEGIN EXCLUSIVE;\nUPDATE views SET name = name;\n.print locked\n" << std::flush;
  ASSERT_TRUE(eventually([&] {
    try {
      return read_file(work / "holder.out").find("locked") != std::string::npos;
    } catch (const std::runtime_error&) {
      return false;
    }
  })) << read_file(work / "holder.err");

  const auto asked = Clock::now();
  auto blocked = std::async(std::launch::async, [] {
    HttpClient client;
    return client.send(
        HttpRequest{.method = "PUT",
                    .target = "/api/v1/views?id=1",
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                    .body = ""});
  });
  // Meanwhile the server answers other requests.
  HttpClient other;
  EXPECT_EQ(other.get("/").status, 200u);
  const HttpResponse reply = blocked.get();
  // SQLite's busy timeout: the request waited for the lock before it gave up.
  EXPECT_GE(Clock::now() - asked, 4s);
  EXPECT_EQ(reply.body, "{\"success\":false,\"message\":\"database is locked\"}\n");

  feed << "COMMIT;\n";
  feed.close();
  EXPECT_EQ(holder.wait_for(10s), ExitStatus::exited(0));
  EXPECT_EQ(other.get("/").status, 200u);
  EXPECT_EQ(listed(other), std::vector<std::string>{"Panel"});
}

TEST(FaultTest, AProcessKilledDuringAnImportLeavesAConsistentLibrary) {
  TempDir work("lumivar-killed-import");
  // Many small files, each written synchronously: the extraction takes a while.
  ZipBuilder many;
  many.file("view-info.json", R"({"name":"Many","version":1})");
  for (int i = 0; i < 3000; ++i) {
    many.file("assets/part-" + std::to_string(i) + ".txt", std::string(512, 'x'));
  }
  const std::string bytes = many.bytes();
  const fs::path staging = work / "hmi-device-views" / ".lumivar-importing";
  {
    LV_START_APP(app, AppOptions{.work_dir = work.path()});
    auto pending = std::async(std::launch::async, [&] {
      HttpClient client;
      try {
        return upload(client, "Many.zip", bytes);
      } catch (const std::runtime_error&) {
        return HttpResponse{};  // the process died under the request
      }
    });
    // The first import of a process unpacks below the staging directory's "0".
    if (!eventually([&] { return fs::exists(staging / "0" / "Many" / "assets"); })) {
      GTEST_SKIP() << "the import ended before it could be interrupted";
    }
    ::kill(app.pid(), SIGKILL);
    EXPECT_EQ(app.stop(), ExitStatus::killed(SIGKILL));
    pending.get();
  }
  ASSERT_TRUE(fs::exists(staging)) << "nothing was left to clear";

  LV_START_APP(app, AppOptions{.work_dir = work.path()});
  HttpClient client;
  EXPECT_EQ(client.post_form("/api/v1/views/refresh_local", {}).body, kOk);
  EXPECT_EQ(listed(client), std::vector<std::string>{});
  EXPECT_EQ(tree(work / "hmi-device-views"), std::vector<std::string>{});
  EXPECT_EQ(upload(client, "Many.zip", bytes).body, kOk);
  EXPECT_EQ(listed(client), std::vector<std::string>{"Many"});
}

}  // namespace
}  // namespace lumivar::test
