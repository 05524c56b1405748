// A tiny HTTP peer on 127.0.0.1 that answers every request with the same canned bytes and keeps
// the raw requests it received; stands in for outside HTTP services in tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace lumivar::test {

class CannedServer {
 public:
  // `reply` is written as is after each complete request (head plus Content-Length bytes);
  // the connection is then closed.
  explicit CannedServer(std::string reply);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // The raw bytes of every request received so far.
  std::vector<std::string> requests() const;

 private:
  void serve(const std::stop_token& stop);

  TcpListener listener_;
  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;  // last: stopped and joined before the members above go away
};

}  // namespace lumivar::test
