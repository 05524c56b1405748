// Start-up of the real binary: backend mode, the command line, exit statuses and the fatal line
// written when port 8149 is already taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/socket.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Exit statuses of a process that ends by itself come well within this.
constexpr auto kExitTimeout = 30s;

std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    out += (out.empty() ? "" : " ") + a;
  }
  return out.empty() ? "(none)" : out;
}

TEST(StartupTest, BackendModeServesAndKeepsRunning) {
  LV_START_APP(app);
  HttpClient client;
  EXPECT_EQ(client.get("/api/v1/version").status, 200u);
  // Nothing in backend mode ends the process; it is still there a while later.
  EXPECT_EQ(app.wait_exit(1s), std::nullopt) << app.describe();
  EXPECT_EQ(client.get("/api/v1/version").status, 200u);
}

TEST(StartupTest, PortTakenWritesOneFatalLineAndExits1) {
  TcpListener holder("0.0.0.0", AppProcess::kPort);
  // A zone with minutes in its offset shows that the offset is written in full.
  AppProcess app(AppOptions{.env = {{"TZ", "LMV-5:45"}}});
  ASSERT_EQ(app.wait_exit(kExitTimeout), ExitStatus::exited(1)) << app.describe();

  std::vector<std::string> fatal;
  for (const auto& line : app.lines(Stream::err)) {
    if (const auto parsed = parse_log_line(line); parsed && parsed->get("level") == "fatal") {
      fatal.push_back(line);
    }
  }
  ASSERT_EQ(fatal.size(), 1u) << app.describe();
  EXPECT_TRUE(is_logger_line(fatal[0]));
  const auto parsed = parse_log_line(fatal[0]);
  ASSERT_TRUE(parsed);
  EXPECT_NE(parsed->get("msg").value_or("").find(":8149"), std::string::npos) << fatal[0];
  EXPECT_TRUE(parsed->get("time").value_or("").ends_with(" +0545")) << fatal[0];
  EXPECT_TRUE(app.matching_lines(Stream::out, std::regex(".*level=fatal.*")).empty());
}

TEST(StartupTest, LinesOnStandardErrorAreLoggerLines) {
  LV_START_APP(app);
  HttpClient client;
  client.get("/api/v1/version");
  client.get("/nothing.js");
  app.stop();
  for (const auto& line : app.lines(Stream::err)) {
    EXPECT_TRUE(is_logger_line(line));
  }
}

class HelpTest : public ::testing::TestWithParam<Args> {};

TEST_P(HelpTest, PrintsUsageOnStandardErrorAndExits0) {
  AppProcess app(AppOptions{.args = GetParam()});
  ASSERT_EQ(app.wait_exit(kExitTimeout), ExitStatus::exited(0)) << app.describe();
  EXPECT_EQ(app.text(Stream::out), "");
  const std::string usage = app.text(Stream::err);

  // Every option in alphabetical order with its help text; integer options name their type and
  // options whose default is not false or 0 show it, between their help text and the next one.
  struct Entry {
    const char* help;
    std::vector<const char*> nearby;
  };
  const Entry entries[] = {
      {"backend mode", {}},
      {"enable debug mode", {}},
      {"frameless fullscreen mode", {}},
      {"set window height", {"int", "1024"}},
      {"force kiosk mode", {}},
      {"set window resizeable", {"true"}},
      {"set window always on top", {}},
      {"enable verbose logging", {}},
      {"set window width", {"int", "1280"}},
  };
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const std::size_t at = usage.find(entries[i].help, previous_end);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << entries[i].help << "\n"
                                     << usage;
    const std::size_t next =
        i + 1 < std::size(entries) ? usage.find(entries[i + 1].help, at) : usage.size();
    // The type may stand before the help text (after the option's name), the default after it.
    const std::string around = usage.substr(previous_end, next - previous_end);
    for (const char* word : entries[i].nearby) {
      EXPECT_NE(around.find(word), std::string::npos)
          << entries[i].help << " should show " << word << ":\n"
          << around;
    }
    previous_end = at + std::string(entries[i].help).size();
  }
}

INSTANTIATE_TEST_SUITE_P(HelpForms, HelpTest,
                         ::testing::Values(Args{"-help"}, Args{"--help"}, Args{"-b", "-help"},
                                           Args{"-w", "800", "--help"}));

class CommandLineErrorTest : public ::testing::TestWithParam<Args> {};

TEST_P(CommandLineErrorTest, ComplainsWithUsageAndExits2) {
  AppProcess app(AppOptions{.args = GetParam()});
  ASSERT_EQ(app.wait_exit(kExitTimeout), ExitStatus::exited(2))
      << "args: " << joined(GetParam()) << "\n"
      << app.describe();
  const std::string err = app.text(Stream::err);
  EXPECT_NE(err.find("backend mode"), std::string::npos) << "no usage listing:\n" << err;
  // The complaint comes first, on a line of its own.
  EXPECT_EQ(err.find("backend mode"), err.find("backend mode", err.find('\n')));
}

INSTANTIATE_TEST_SUITE_P(BadArguments, CommandLineErrorTest,
                         ::testing::Values(Args{"-x"}, Args{"--unknown", "-b"},
                                           Args{"-b", "-w", "abc"}, Args{"-b", "-w=1.5"},
                                           Args{"-b", "-h=600px"},
                                           // -h is the window height: alone it lacks its value.
                                           Args{"-b", "-h"}, Args{"-b=maybe"}, Args{"-b", "-v=yes"},
                                           Args{"-b", "-r=no"}, Args{"-b", "-H"}));

class AcceptedArgumentsTest : public ::testing::TestWithParam<Args> {};

TEST_P(AcceptedArgumentsTest, StartsAndServes) {
  AppProcess app(AppOptions{.args = GetParam()});
  ASSERT_TRUE(app.wait_ready()) << "args: " << joined(GetParam());
  HttpClient client;
  EXPECT_EQ(client.get("/api/v1/version").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    GoodArguments, AcceptedArgumentsTest,
    ::testing::Values(Args{"--b"}, Args{"-b=true"}, Args{"-b=T"}, Args{"--b=1"},
                      Args{"-b", "-w", "800", "-h", "600"},
                      Args{"-b", "-w=800", "--h=600", "-r=false", "-k", "-t", "-f", "-d"},
                      // "false" is not an option: parsing ends there and -x is never read.
                      Args{"-b", "-r", "false", "-x"},
                      // The first argument that is not an option ends the options.
                      Args{"-b", "stray", "--nope", "-w=abc"}));

}  // namespace
}  // namespace lumivar::test
