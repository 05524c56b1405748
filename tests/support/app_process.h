// The lumivar binary run as a child process: started in a working directory with given
// arguments, its standard output and error captured into files the test can read and wait on,
// stopped and reaped by PID when the owner goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace lumivar::test {

// The binary under test ($LUMIVAR_BINARY); throws std::runtime_error when it is not set.
std::filesystem::path app_binary();
// The source tree ($LUMIVAR_SOURCE_DIR), or empty when not set.
std::filesystem::path source_dir();

struct AppOptions {
  std::vector<std::string> args{"-b"};
  // Working directory; empty: a fresh temporary directory owned by the AppProcess.
  std::filesystem::path work_dir{};
  EnvVars env{};                   // on top of the inherited environment
  std::filesystem::path binary{};  // empty: app_binary()
};

enum class Stream { out, err };

class AppProcess {
 public:
  static constexpr std::uint16_t kPort = 8149;
  // Liveness limits, generous so that slow (sanitizer) builds pass; they never measure speed.
  static constexpr std::chrono::milliseconds kStartTimeout{30'000};
  static constexpr std::chrono::milliseconds kOutputTimeout{10'000};

  // Starts the process right away; throws when it cannot be started at all.
  explicit AppProcess(const AppOptions& options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits until 127.0.0.1:8149 accepts connections. Fails (with the exit status and the
  // captured output) when the process ends first or the time runs out.
  ::testing::AssertionResult wait_ready(std::chrono::milliseconds timeout = kStartTimeout);
  // Waits for the process to end by itself; nothing when it is still running after `timeout`.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL; reaps. Safe to call more than once.
  ExitStatus stop();
  bool running() { return child_.running(); }
  pid_t pid() const { return child_.pid(); }

  const std::filesystem::path& work_dir() const { return work_dir_; }

  // Everything written to the stream so far.
  std::string text(Stream stream) const;
  // The complete lines (ended by a newline) written so far, without their newline.
  std::vector<std::string> lines(Stream stream) const;
  // Complete lines that `pattern` matches as a whole.
  std::vector<std::string> matching_lines(Stream stream, const std::regex& pattern) const;
  // Waits until at least `count` complete lines match `pattern` as a whole; returns the
  // matching lines found (fewer than `count` when the time ran out or the process ended).
  std::vector<std::string> wait_lines(Stream stream, const std::regex& pattern, std::size_t count,
                                      std::chrono::milliseconds timeout = kOutputTimeout);
  // The first complete line matching `pattern` as a whole, waiting for it.
  std::optional<std::string> wait_line(Stream stream, const std::regex& pattern,
                                       std::chrono::milliseconds timeout = kOutputTimeout);

  // Exit status (when ended) and the captured output, for failure messages.
  std::string describe();

 private:
  std::unique_ptr<TempDir> own_work_dir_;
  TempDir output_dir_{"lumivar-out"};
  std::filesystem::path work_dir_;
  ChildProcess child_;
};

// Starts the app and waits until it serves; the test fails (fatally) when it does not.
#define LV_START_APP(name, ...)                  \
  ::lumivar::test::AppProcess name{__VA_ARGS__}; \
  ASSERT_TRUE(name.wait_ready())

// A test suite sharing one app in backend mode for all its tests. When a test leaves the app
// ended, the next test reports that and starts a new one, so one fault does not cascade.
class SharedAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static AppProcess& app() { return *app_; }

 private:
  static std::unique_ptr<AppProcess> app_;
};

}  // namespace lumivar::test
