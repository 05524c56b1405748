// Child processes for tests: fork/exec with output files, stop and reap by PID.
#include "support/process.h"

#include "support/socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

// Starts a program with fork and execve, follows it by pid and makes sure it is reaped. The
// constructor prepares arguments, environment and output files before the fork, then learns
// through a close-on-exec pipe whether execve worked. Afterwards poll() reaps the child without
// blocking and caches its status; wait_for() repeats poll(), and stop() builds on both before it
// resorts to SIGKILL. A pid can be reaped just once, so later calls answer from the cached status.
extern char** environ;

namespace lumivar::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Everything the child needs is prepared before fork: after fork only async-signal-safe calls.
struct ExecPlan {
  // The pointer arrays below point into these strings, so the strings must stay unchanged and
  // alive until execve.
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecPlan(const SpawnOptions& options) {
    argv_storage.push_back(options.program.string());
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // The name is the part before the first '=', so "TZ=UTC" gives "TZ". An inherited entry with
      // an overridden name is dropped, since two entries for one name would leave it to the
      // program which one counts.
      const std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& [key, value] : options.env) {
        overridden = overridden || key == name;
      }
      if (!overridden) {
        env_storage.push_back(std::move(entry));
      }
    }
    for (const auto& [key, value] : options.env) {
      env_storage.push_back(std::string(key).append("=").append(value));
    }
    // Pointers are taken only after the storage is complete, because a growing vector moves its
    // strings and would leave them dangling.
    for (auto& a : argv_storage) {
      argv.push_back(a.data());
    }
    // execve finds the end of both arrays by this null pointer.
    argv.push_back(nullptr);
    for (auto& e : env_storage) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
  }
};

UniqueFd open_output(const std::filesystem::path& path) {
  const char* name = path.empty() ? "/dev/null" : path.c_str();
  // O_CLOEXEC keeps this descriptor out of the started program; the copies dup2 makes do not
  // inherit the flag and stay open.
  UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), std::string("open ") + name);
  }
  return fd;
}

[[noreturn]] void child_fail(int report_fd) {
  // Saved first because write may change errno.
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  // _exit skips exit handlers and stdio flushing, which in the forked copy would act on state
  // duplicated from the test process.
  _exit(127);
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    return killed(WTERMSIG(status));
  }
  // waitpid is called without WUNTRACED, so a stopped child is not reported and a status that is
  // not a signal death is a normal exit. Raw status 0x0100 becomes exit code 1, and 0x0009 becomes
  // killed by signal 9.
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::to_string() const {
  if (signaled) {
    return std::string("killed by signal ") + std::to_string(code) + " (" + strsignal(code) + ")";
  }
  return "exit status " + std::to_string(code);
}

void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << status.to_string();
}

ChildProcess::ChildProcess(const SpawnOptions& options) {
  ExecPlan plan(options);
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out = open_output(options.stdout_path);
  UniqueFd err = open_output(options.stderr_path);
  int report_fds[2];
  if (!in.valid() || ::pipe2(report_fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "spawn setup");
  }
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  const pid_t parent = ::getpid();
  const char* work_dir = options.work_dir.empty() ? nullptr : options.work_dir.c_str();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A crashed or killed test run must not leave the child serving on its ports.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      // A changed parent pid means the parent died before the death signal was armed, so that
      // signal would not come.
      _exit(127);
    }
    if (::dup2(in.get(), STDIN_FILENO) < 0 || ::dup2(out.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err.get(), STDERR_FILENO) < 0) {
      child_fail(report_write.get());
    }
    if (work_dir != nullptr && ::chdir(work_dir) != 0) {
      child_fail(report_write.get());
    }
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    child_fail(report_write.get());
  }
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  pid_ = pid;
  // While the parent holds its own write end, the read below could not see end-of-file after a
  // successful execve.
  report_write.reset();
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A full int is the errno of a failed step in the child; end-of-file means execve closed the
  // pipe. The failed child is reaped here because the destructor does not run when the constructor
  // throws.
  if (got == sizeof child_errno) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::system_error(child_errno, std::generic_category(),
                            "cannot start " + options.program.string());
  }
}

ChildProcess::~ChildProcess() {
  release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

void ChildProcess::release() noexcept {
  // A moved-from object has pid -1, and kill(-1) would signal every process the caller may signal.
  if (pid_ > 0) {
    stop();
  }
  pid_ = -1;
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  int status = 0;
  pid_t r = 0;
  do {
    // WNOHANG returns 0 while the child still runs, which leaves status_ empty.
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = ExitStatus::from_wait_status(status);
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls before looking at the clock, so a zero timeout still reports a child that has already
  // ended.
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

// An ended child keeps its pid until it is reaped, so after an empty poll() the signals cannot
// reach a stranger. A child that ignores SIGTERM delays the return by the whole grace period.
ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (poll()) {
    return *status_;
  }
  ::kill(pid_, SIGTERM);
  if (wait_for(grace)) {
    return *status_;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r = 0;
  do {
    // Blocking is fine here, as SIGKILL cannot be caught or ignored.
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

}  // namespace lumivar::test
