// A private mosquitto broker for tests.
#include "support/mosquitto.h"

#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/log_lines.h"
#include "support/socket.h"

namespace lumivar::test {
namespace {

// Liveness bound only.
constexpr auto kPatience = std::chrono::seconds(30);

// Logging to standard error is what fills the per-run file log() reads, and with all types on it
// includes the connection lines clients() looks for.
std::filesystem::path write_config(const TempDir& dir, std::uint16_t port) {
  std::string config = "listener " + std::to_string(port) +
                       " 127.0.0.1\n"
                       "allow_anonymous true\n"
                       "persistence false\n"
                       "log_dest stderr\n"
                       "log_type all\n";
  // Started as root (also as the mapped root of a user namespace) mosquitto would switch to
  // its own user, which such a namespace cannot do.
  if (::geteuid() == 0) {
    config += "user root\n";
  }
  auto path = dir / "mosquitto.conf";
  write_file(path, config);
  return path;
}

}  // namespace

MosquittoBroker::MosquittoBroker() : MosquittoBroker(free_port()) {}

MosquittoBroker::MosquittoBroker(std::uint16_t port, bool start_now) : port_(port) {
  if (start_now) {
    start();
  }
}

MosquittoBroker::~MosquittoBroker() {
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, so without this a
  // frozen broker would use up the whole grace period and end by SIGKILL.
  resume();
  stop();
}

void MosquittoBroker::freeze() {
  // running() reaps an ended child, so no signal goes to a pid that may already belong to another
  // process. A frozen child still counts as running.
  if (child_ && child_->running()) {
    ::kill(child_->pid(), SIGSTOP);
  }
}

void MosquittoBroker::resume() {
  if (child_ && child_->running()) {
    ::kill(child_->pid(), SIGCONT);
  }
}

void MosquittoBroker::start() {
  // The previous run has to give up the port before the new one can bind it.
  stop();
  // Counted before the spawn, so the first run logs to broker-1.log and log() reads the file of
  // the newest run.
  ++runs_;
  child_.emplace(SpawnOptions{
      .program = kProgram,
      .args = {"-c", write_config(dir_, port_).string()},
      .work_dir = dir_.path(),
      .env = {},
      .stdout_path = dir_ / "broker.out",
      .stderr_path = dir_ / ("broker-" + std::to_string(runs_) + ".log"),
  });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!can_connect(host(), port_)) {
    // A broker that exits early ends the wait at once instead of using up the 30 seconds.
    if (!child_->running() || std::chrono::steady_clock::now() >= deadline) {
      const auto status = child_->stop();
      throw std::runtime_error("mosquitto did not start on " + address() + " (" +
                               status.to_string() + "):\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ExitStatus MosquittoBroker::stop() {
  if (!child_) {
    // With no run to end, the default ExitStatus comes back, which reads as exit code 0.
    return {};
  }
  const ExitStatus status = child_->stop();
  child_.reset();
  return status;
}

std::string MosquittoBroker::log() const {
  try {
    return read_file(dir_ / ("broker-" + std::to_string(runs_) + ".log"));
  } catch (const std::runtime_error&) {
    // Before the first start runs_ is 0 and broker-0.log does not exist, so the log is empty.
    return {};
  }
}

std::vector<std::string> MosquittoBroker::clients(const std::string& options) const {
  const std::string text = log();
  const std::regex pattern("New client connected from \\S+ as (\\S+) " + regex_escape(options) +
                           "\\.");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

bool MosquittoBroker::publish(const std::string& topic, const std::string& body) const {
  ChildProcess pub(
      SpawnOptions{.program = "/usr/bin/mosquitto_pub",
                   .args = {"-h", host(), "-p", std::to_string(port_), "-t", topic, "-m", body}});
  return pub.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)).has_value();
}

}  // namespace lumivar::test
