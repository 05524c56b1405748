// A private mosquitto broker on 127.0.0.1 and a free port, for tests that need MQTT.
#pragma once

#include <cstdint>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace lumivar::test {

class MosquittoBroker {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";

  // Starts the broker (anonymous access, no persistence) and waits until it accepts
  // connections; throws std::runtime_error with the broker's log when it does not.
  MosquittoBroker();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // Host and port joined by a colon, as views name their broker.
  std::string address() const { return host() + ":" + std::to_string(port_); }
  // What the broker has logged so far.
  std::string log() const;
  bool running() { return child_.running(); }
  ExitStatus stop() { return child_.stop(); }

 private:
  TempDir dir_{"lumivar-mosquitto"};
  std::uint16_t port_ = 0;
  ChildProcess child_;
};

}  // namespace lumivar::test
