// A private mosquitto broker on 127.0.0.1, for tests that need MQTT. It keeps its port when it
// is stopped and started again, so clients can lose and regain it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace lumivar::test {

class MosquittoBroker {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";

  // Starts a broker (anonymous access, no persistence) on a free port.
  MosquittoBroker();
  // A broker on `port`, started at once unless `start_now` is false.
  explicit MosquittoBroker(std::uint16_t port, bool start_now = true);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts a new run on the broker's port and waits until it accepts connections; throws
  // std::runtime_error with the run's log when it does not. Each run logs to a file of its own.
  void start();
  // Ends the current run (nothing when none runs) and tells how it ended.
  ExitStatus stop();
  bool running() { return child_ && child_->running(); }
  // Freezes the current run with SIGSTOP: its connections stay open, nothing is read from them;
  // resume() lets it go on (SIGCONT). The destructor resumes a frozen run before it stops it.
  void freeze();
  void resume();

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // Host and port joined by a colon, as views name their broker.
  std::string address() const { return host() + ":" + std::to_string(port_); }
  // What the current (or last) run has logged.
  std::string log() const;
  // The client ids of the connections the current run accepted with `options`, for example
  // "(p2, c1, k30, u'DEV')".
  std::vector<std::string> clients(const std::string& options) const;
  // Publishes one message with mosquitto_pub and waits for it to be sent (a liveness bound of
  // 30 s); false when mosquitto_pub did not finish.
  bool publish(const std::string& topic, const std::string& body) const;

 private:
  TempDir dir_{"lumivar-mosquitto"};
  std::uint16_t port_ = 0;
  int runs_ = 0;
  std::optional<ChildProcess> child_;
};

}  // namespace lumivar::test
