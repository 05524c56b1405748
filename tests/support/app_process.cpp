// The lumivar binary run as a child process, with captured output.
#include "support/app_process.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/socket.h"

namespace lumivar::test {
namespace {

// Runs the program under test as a child process whose two output streams go to files, and lets
// tests wait on its port, its exit or its log lines. Waiting is done by polling: each round looks
// at the child and then at the port or the whole output file again, until a steady-clock deadline
// passes. The shared fixture keeps one such process for a suite and replaces it if it has died
// between tests.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A file that can't be read counts as empty, so output can be polled before it exists.
std::string read_if_present(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// Keeps the end, where the reason for a failure usually stands: 5000 bytes become "..." plus the
// last 4000.
std::string tail(const std::string& text, std::size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

std::filesystem::path app_binary() {
  const char* path = std::getenv("LUMIVAR_BINARY");
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error("LUMIVAR_BINARY is not set (the path of the lumivar binary)");
  }
  return path;
}

// Unlike app_binary(), an unset variable is no error here; the caller gets an empty path and must
// check for it.
std::filesystem::path source_dir() {
  const char* path = std::getenv("LUMIVAR_SOURCE_DIR");
  return path == nullptr ? std::filesystem::path() : std::filesystem::path(path);
}

// Null when the caller names a directory, which is then used but not owned.
static std::unique_ptr<TempDir> make_work_dir(const AppOptions& options) {
  return options.work_dir.empty() ? std::make_unique<TempDir>("lumivar-work") : nullptr;
}

// Members initialise in declaration order, so own_work_dir_ must be declared before work_dir_, and
// both of these and output_dir_ before child_.
AppProcess::AppProcess(const AppOptions& options)
    : own_work_dir_(make_work_dir(options)),
      work_dir_(own_work_dir_ ? own_work_dir_->path() : options.work_dir),
      child_(SpawnOptions{
          .program = options.binary.empty() ? app_binary() : options.binary,
          .args = options.args,
          .work_dir = work_dir_,
          .env = options.env,
          .stdout_path = output_dir_ / "stdout",
          .stderr_path = output_dir_ / "stderr",
      }) {}

// Stops the child while the directories it writes to are still there; members are destroyed only
// after this body.
AppProcess::~AppProcess() {
  child_.stop();
}

::testing::AssertionResult AppProcess::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!child_.running()) {
      return ::testing::AssertionFailure() << "lumivar ended before serving: " << describe();
    }
    if (can_connect("127.0.0.1", kPort)) {
      return ::testing::AssertionSuccess();
    }
    // Checked after the connection attempt, so even a zero timeout gets one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "lumivar did not accept connections on 127.0.0.1:" << kPort << " within "
             << timeout.count() << " ms: " << describe();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<ExitStatus> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  return child_.wait_for(timeout);
}

ExitStatus AppProcess::stop() {
  return child_.stop();
}

std::string AppProcess::text(Stream stream) const {
  return read_if_present(output_dir_ / (stream == Stream::out ? "stdout" : "stderr"));
}

// Only lines ended by a newline count: "a\nb" gives just "a", so a half-written line is never
// matched.
std::vector<std::string> AppProcess::lines(Stream stream) const {
  const std::string all = text(stream);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> AppProcess::matching_lines(Stream stream,
                                                    const std::regex& pattern) const {
  std::vector<std::string> out;
  for (auto& line : lines(stream)) {
    // The pattern must cover the whole line, hence the ".*" at the ends of callers' patterns.
    if (std::regex_match(line, pattern)) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// On timeout or exit this returns what was found, possibly fewer than `count`, so callers must
// check the size.
std::vector<std::string> AppProcess::wait_lines(Stream stream, const std::regex& pattern,
                                                std::size_t count,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whether the process has ended is checked before reading, so lines written just before
    // the end are still seen.
    const bool ended = !child_.running();
    auto found = matching_lines(stream, pattern);
    if (found.size() >= count || ended || std::chrono::steady_clock::now() >= deadline) {
      return found;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<std::string> AppProcess::wait_line(Stream stream, const std::regex& pattern,
                                                 std::chrono::milliseconds timeout) {
  auto found = wait_lines(stream, pattern, 1, timeout);
  if (found.empty()) {
    return std::nullopt;
  }
  return found.front();
}

std::string AppProcess::describe() {
  const auto status = child_.poll();
  return (status ? status->to_string() : std::string("still running")) + "\n--- stderr:\n" +
         tail(text(Stream::err)) + "\n--- stdout:\n" + tail(text(Stream::out));
}

std::unique_ptr<AppProcess> SharedAppTest::app_;

void SharedAppTest::SetUpTestSuite() {
  app_ = std::make_unique<AppProcess>();
  // Suites set up their shared state through the app right after this.
  if (auto ready = app_->wait_ready(); !ready) {
    throw std::runtime_error(ready.message());
  }
}

void SharedAppTest::TearDownTestSuite() {
  // The pointer is static; without this the process would keep the port into the next suite.
  app_.reset();
}

void SharedAppTest::SetUp() {
  if (!app_) {
    app_ = std::make_unique<AppProcess>();
  } else if (!app_->running()) {
    // Non-fatal, so the current test is marked failed yet still gets a fresh process.
    ADD_FAILURE() << "the shared app ended during an earlier test: " << app_->describe();
    app_.reset();  // frees the port before the next start
    app_ = std::make_unique<AppProcess>();
  }
  ASSERT_TRUE(app_->wait_ready());
}

}  // namespace lumivar::test
