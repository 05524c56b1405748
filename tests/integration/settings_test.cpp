// The installation settings through the real binary: the listen address, the start-up line,
// the per-user state directory of menu starts, and refusals of bad settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves both ways: tests wait for this line as the sign of a successful start, and a refused
// setting must end the program without it.
const std::regex kStartedLine(R"(.* msg="Lumivar started" .*)");

TEST(SettingsTest, ListenAddressBindsOnlyThatAddressAndTheStartLineSaysWhereToGo) {
  AppProcess app(AppOptions{.env = {{"LUMIVAR_LISTEN", "127.0.0.2:8150"}}});
  const auto started = app.wait_line(Stream::err, kStartedLine, 30s);
  ASSERT_TRUE(started) << app.describe();
  const auto fields = parse_log_line(*started);
  ASSERT_TRUE(fields) << *started;
  EXPECT_EQ(fields->get("level"), "info");
  EXPECT_EQ(fields->get("listen"), "127.0.0.2:8150");
  // The path is resolved first, so a symbolic link on the way to the work directory does not break
  // the comparison.
  EXPECT_EQ(fields->get("dir"), fs::canonical(app.work_dir()).string());
  EXPECT_EQ(fields->get("viewer"), "http://127.0.0.2:8150/");
  EXPECT_EQ(fields->get("manage"), "http://127.0.0.2:8150/#/manage");

  HttpClient client("127.0.0.2", 8150);
  EXPECT_EQ(client.get("/api/v1/version").status, 200u);
  EXPECT_FALSE(can_connect("127.0.0.1", 8150));
  EXPECT_FALSE(can_connect("127.0.0.1", 8149));
}

TEST(SettingsTest, DefaultStartLineNamesEveryInterfaceAndTheLoopbackAddresses) {
  LV_START_APP(app);
  const auto started = app.wait_line(Stream::err, kStartedLine);
  ASSERT_TRUE(started) << app.describe();
  const auto fields = parse_log_line(*started);
  ASSERT_TRUE(fields) << *started;
  // An empty host means every interface, but a browser cannot open such an address, so the viewer
  // link names the loopback address instead.
  EXPECT_EQ(fields->get("listen"), ":8149");
  EXPECT_EQ(fields->get("viewer"), "http://127.0.0.1:8149/");
  EXPECT_EQ(app.matching_lines(Stream::err, kStartedLine).size(), 1u) << app.describe();
}

TEST(SettingsTest, BadSettingsEndTheProgramWithTheirReason) {
  const struct {
    const char* name;
    const char* value;
    const char* reason;
  } cases[] = {
      {"LUMIVAR_LISTEN", "localhost:8149", R"(LUMIVAR_LISTEN \"localhost:8149\": the host is not)"},
      {"LUMIVAR_LISTEN", ":99999", "the port is not a number from 1 to 65535"},
      {"LUMIVAR_LISTEN", "192.0.2.7:8149", "listen tcp 192.0.2.7:8149: bind: "},
      {"LUMIVAR_USER_STATE", "yes", R"(LUMIVAR_USER_STATE is \"yes\")"},
  };
  for (const auto& c : cases) {
    AppProcess app(AppOptions{.env = {{c.name, c.value}}});
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << c.name << "=" << c.value << " still runs: " << app.describe();
    // Compares the way the process ended as well as the code, so a crash does not pass as a
    // refusal.
    EXPECT_EQ(*status, ExitStatus::exited(1)) << app.describe();
    EXPECT_NE(app.text(Stream::err).find(c.reason), std::string::npos)
        << c.name << "=" << c.value << ": " << app.describe();
    EXPECT_TRUE(app.matching_lines(Stream::err, kStartedLine).empty()) << app.describe();
  }
}

TEST(SettingsTest, MenuStartRunsInThePerUserStateDirectory) {
  // Both directories are declared before the app and therefore destroyed after it. Starting in one
  // and pointing HOME at the other shows which of them receives the database.
  TempDir home("lumivar-home");
  TempDir elsewhere("lumivar-cwd");
  AppProcess app(AppOptions{
      .work_dir = elsewhere.path(),
      .env = {{"LUMIVAR_USER_STATE", "1"}, {"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}}});
  ASSERT_TRUE(app.wait_ready()) << app.describe();
  const fs::path state = home.path() / ".local/share/lumivar";
  EXPECT_TRUE(fs::exists(state / "hmi.db")) << app.describe();
  EXPECT_FALSE(fs::exists(elsewhere.path() / "hmi.db"));
  const auto started = app.wait_line(Stream::err, kStartedLine);
  ASSERT_TRUE(started) << app.describe();
  // The expected path is built from HOME as given, without resolving links.
  EXPECT_EQ(parse_log_line(*started)->get("dir"), state.string());
}

}  // namespace
}  // namespace lumivar::test
