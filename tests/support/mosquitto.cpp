// A private mosquitto broker for tests.
#include "support/mosquitto.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/socket.h"

namespace lumivar::test {
namespace {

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

ChildProcess start(const TempDir& dir, std::uint16_t port) {
  return ChildProcess(SpawnOptions{
      .program = MosquittoBroker::kProgram,
      .args = {"-c", write_config(dir, port).string()},
      .work_dir = dir.path(),
      .env = {},
      .stdout_path = dir / "broker.out",
      .stderr_path = dir / "broker.log",
  });
}

}  // namespace

MosquittoBroker::MosquittoBroker() : port_(free_port()), child_(start(dir_, port_)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect(host(), port_)) {
    if (!child_.running() || std::chrono::steady_clock::now() >= deadline) {
      const auto status = child_.stop();
      throw std::runtime_error("mosquitto did not start on " + address() + " (" +
                               status.to_string() + "):\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

MosquittoBroker::~MosquittoBroker() {
  child_.stop();
}

std::string MosquittoBroker::log() const {
  try {
    return read_file(dir_ / "broker.log");
  } catch (const std::runtime_error&) {
    return {};
  }
}

}  // namespace lumivar::test
