// Child processes for tests: started with fork/exec, output sent to files, stopped and reaped by
// PID (SIGTERM first, SIGKILL after a grace period) when their owner goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace lumivar::test {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or signal number when signaled

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed(int signal) { return {true, signal}; }
  static ExitStatus from_wait_status(int status);

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  std::string to_string() const;
};
void PrintTo(const ExitStatus& status, std::ostream* out);

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  std::filesystem::path program{};
  std::vector<std::string> args{};      // without the program name
  std::filesystem::path work_dir{};     // empty: the test's own working directory
  EnvVars env{};                        // set on top of the inherited environment
  std::filesystem::path stdout_path{};  // created or truncated; empty: /dev/null
  std::filesystem::path stderr_path{};
};

class ChildProcess {
 public:
  // Starts the program; throws std::system_error when it cannot be started (also when exec
  // fails in the child). The child is killed when the test process dies.
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the child has ended (reaping it), else nothing.
  std::optional<ExitStatus> poll();
  bool running() { return !poll().has_value(); }
  // Waits up to `timeout` for the child to end by itself.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended after `grace`; always reaps. Returns how the
  // child ended (also when it had ended before).
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace lumivar::test
