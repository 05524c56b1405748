// The audit trail on its own: the line format, ids across restarts, rotation, losses when the
// queue is full or the file takes no writes, and reading the newest records back.
#include "audit/trail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace lumivar::audit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<Json> read_lines(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(Json::parse(line));
  }
  return out;
}

Event login(std::string user, Outcome result = Outcome::success) {
  return Event{.category = Category::access,
               .type = "login",
               .result = result,
               .source = {.address = "127.0.0.1:5000", .origin = "lumivar://lumivar"},
               .subject = json::Value{{"device", "dev-1"}, {"user", std::move(user)}}};
}

class TrailTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"lumivar-audit"};
  TrailSettings settings() const { return TrailSettings{.path = dir_ / "hmi-audit.log"}; }
};

TEST_F(TrailTest, WritesOneRecordPerLineWithEveryMember) {
  {
    Trail trail(settings());
    trail.record(login("超级管理员"));
    trail.record(Event{.category = Category::audit, .type = "started", .source = {}});
    ASSERT_TRUE(trail.flush(10s));
  }
  const auto lines = read_lines(dir_ / "hmi-audit.log");
  ASSERT_EQ(lines.size(), 2u);
  const Json& first = lines[0];
  // nlohmann::json sorts members; their order on disk is checked on the raw text below.
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["category"], "access");
  EXPECT_EQ(first["type"], "login");
  EXPECT_EQ(first["result"], "success");
  EXPECT_EQ(first["source"],
            (Json{{"address", "127.0.0.1:5000"}, {"origin", "lumivar://lumivar"}}));
  EXPECT_EQ(first["subject"], (Json{{"device", "dev-1"}, {"user", "超级管理员"}}));
  EXPECT_TRUE(
      std::regex_match(first["time"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_EQ(lines[1]["source"], (Json{{"address", "lumivar"}}));

  std::ifstream in(dir_ / "hmi-audit.log");
  std::string raw;
  std::getline(in, raw);
  EXPECT_EQ(raw.find("{\"time\":"), 0u) << raw;
  EXPECT_LT(raw.find("\"category\""), raw.find("\"subject\"")) << raw;
}

TEST_F(TrailTest, TimeCarriesTheLocalOffset) {
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  const auto t =
      std::chrono::sys_days(std::chrono::year{2024} / 12 / 24) + 13h + 11min + 8s + 123ms;
  EXPECT_EQ(format_rfc3339_millis(t), "2024-12-24T16:11:08.123+03:00");
  ::setenv("TZ", "XYZ+5:30", 1);
  ::tzset();
  EXPECT_EQ(format_rfc3339_millis(t), "2024-12-24T07:41:08.123-05:30");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(TrailTest, IdsKeepGrowingAcrossRestartsAndRotations) {
  auto small = settings();
  small.max_bytes = 4096;
  small.keep_files = 2;
  for (int run = 0; run < 3; ++run) {
    Trail trail(small);
    for (int i = 0; i < 20; ++i) {
      trail.record(login("user-" + std::to_string(run) + "-" + std::to_string(i)));
    }
    ASSERT_TRUE(trail.flush(10s));
  }
  Trail trail(small);
  EXPECT_EQ(trail.next_id(), 61u);
  // Rotated: the current file and at most two old ones, each within the size.
  EXPECT_TRUE(fs::exists(dir_ / "hmi-audit.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "hmi-audit.log.2"));
  EXPECT_FALSE(fs::exists(dir_ / "hmi-audit.log.3"));
  std::uint64_t previous = 0;
  for (const char* name : {"hmi-audit.log.2", "hmi-audit.log.1", "hmi-audit.log"}) {
    EXPECT_LE(fs::file_size(dir_ / name), 4096u) << name;
    for (const Json& line : read_lines(dir_ / name)) {
      EXPECT_GT(line["id"].get<std::uint64_t>(), previous) << name;
      previous = line["id"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(previous, 60u);
}

TEST_F(TrailTest, ATornLastLineDoesNotHideTheLastId) {
  {
    Trail trail(settings());
    trail.record(login("a"));
    trail.record(login("b"));
    ASSERT_TRUE(trail.flush(10s));
  }
  std::ofstream(dir_ / "hmi-audit.log", std::ios::app) << "{\"time\":\"2024-";
  Trail trail(settings());
  EXPECT_EQ(trail.next_id(), 3u);
}

TEST_F(TrailTest, NewestReadsBackwardsAcrossFilesAboveTheGivenId) {
  auto small = settings();
  small.max_bytes = 4096;
  Trail trail(small);
  for (int i = 0; i < 40; ++i) {
    trail.record(login("u" + std::to_string(i)));
  }
  ASSERT_TRUE(trail.flush(10s));
  ASSERT_TRUE(fs::exists(dir_ / "hmi-audit.log.1"));
  auto newest = trail.newest(0, 25);
  ASSERT_EQ(newest.size(), 25u);
  EXPECT_EQ(newest.front()["id"], 40);
  EXPECT_EQ(newest.back()["id"], 16);
  auto since = trail.newest(35, 100);
  ASSERT_EQ(since.size(), 5u);
  EXPECT_EQ(since.back()["id"], 36);
  EXPECT_TRUE(trail.newest(40, 10).empty());
  EXPECT_TRUE(trail.newest(0, 0).empty());
}

TEST_F(TrailTest, LongSubjectsAreCut) {
  Trail trail(settings());
  json::Value devices = json::Value::array();
  for (int i = 0; i < 1000; ++i) {
    devices.push_back(std::string(2000, 'x'));
  }
  trail.record(Event{.category = Category::config,
                     .type = "view_bindings_changed",
                     .source = {},
                     .subject = json::Value{{"bound_devices", devices}}});
  ASSERT_TRUE(trail.flush(10s));
  const auto lines = read_lines(dir_ / "hmi-audit.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(fs::file_size(dir_ / "hmi-audit.log"), 17u << 10);
}

// A file that takes no writes (the full-device node behind a symbolic link): the events are
// lost and counted; once the link is gone the file is created anew and the loss comes first.
TEST_F(TrailTest, LossesWhileTheDiskIsFullAreRecordedOnceItTakesWritesAgain) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  fs::create_symlink("/dev/full", dir_ / "hmi-audit.log");
  Trail trail(settings());
  for (int i = 0; i < 3; ++i) {
    trail.record(login("lost"));
  }
  ASSERT_TRUE(trail.flush(10s));
  fs::remove(dir_ / "hmi-audit.log");
  trail.record(login("kept"));
  ASSERT_TRUE(trail.flush(10s));
  const auto lines = read_lines(dir_ / "hmi-audit.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["category"], "audit");
  EXPECT_EQ(lines[0]["type"], "records_lost");
  EXPECT_EQ(lines[0]["result"], "failure");
  EXPECT_EQ(lines[0]["subject"]["write_failed"], 3);
  EXPECT_EQ(lines[0]["subject"]["queue_full"], 0);
  EXPECT_NE(lines[0]["subject"]["error"].get<std::string>().find("No space left"),
            std::string::npos);
  EXPECT_EQ(lines[1]["subject"]["user"], "kept");
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 2);
}

// Without a new event the writer tries again by itself.
TEST_F(TrailTest, ALossIsReportedWithoutWaitingForTheNextEvent) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  fs::create_symlink("/dev/full", dir_ / "hmi-audit.log");
  Trail trail(settings());
  trail.record(login("lost"));
  ASSERT_TRUE(trail.flush(10s));
  fs::remove(dir_ / "hmi-audit.log");
  bool written = false;
  for (int i = 0; i < 100 && !written; ++i) {
    std::this_thread::sleep_for(100ms);
    written = fs::exists(dir_ / "hmi-audit.log") && !read_lines(dir_ / "hmi-audit.log").empty();
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(read_lines(dir_ / "hmi-audit.log")[0]["type"], "records_lost");
}

// A queue that overflows while the writer is held up (opening a FIFO waits for a reader): the
// dropped events are counted, and the count is written once the writer gets going again.
TEST_F(TrailTest, AnOverflowingQueueIsRecordedAsALoss) {
  const fs::path fifo = dir_ / "hmi-audit.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto small = settings();
  small.queue_capacity = 16;
  std::string text;
  {
    std::optional<Trail> trail;
    trail.emplace(small);
    for (int i = 0; i < 100; ++i) {
      trail->record(login("u" + std::to_string(i)));
    }
    std::thread reader([&] {
      std::ifstream in(fifo);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
    });
    EXPECT_TRUE(trail->flush(10s));
    trail.reset();  // closes the FIFO: the reader sees its end
    reader.join();
  }
  std::uint64_t logins = 0;
  std::uint64_t dropped = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const Json record = Json::parse(line);
    if (record["type"] == "records_lost") {
      dropped += record["subject"]["queue_full"].get<std::uint64_t>();
    } else {
      ++logins;
    }
  }
  EXPECT_GT(dropped, 0u);
  // What the writer took before it blocked, and what the queue held meanwhile: a queue-full each.
  EXPECT_LE(logins, 2 * small.queue_capacity);
  EXPECT_EQ(logins + dropped, 100u);
}

}  // namespace
}  // namespace lumivar::audit
