// Plain TCP sockets for tests: raw byte exchanges, listeners that hold a port, free ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivar::test {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A connected TCP client socket. Operations throw std::runtime_error on errors and when the
// deadline passes.
class TcpSocket {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  TcpSocket(const std::string& host, std::uint16_t port);

  void send_all(std::string_view bytes);
  // Closes the sending direction, so the peer reads end-of-stream.
  void shutdown_send();
  // Reads exactly `n` bytes.
  std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads until the peer closes the connection.
  std::string read_until_close(std::chrono::milliseconds timeout = kDefaultTimeout);
  std::uint16_t local_port() const;

 private:
  // Waits for data; returns the bytes read (empty at end-of-stream).
  std::string read_some(std::chrono::steady_clock::time_point deadline);
  UniqueFd fd_;
};

// Sends `bytes` on a fresh connection and returns everything the peer sends until it closes.
std::string raw_exchange(const std::string& host, std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = TcpSocket::kDefaultTimeout);

// A listening TCP socket that holds its port until destroyed (never accepts by itself).
class TcpListener {
 public:
  // Port 0 picks a free port. Throws std::system_error when the address cannot be taken.
  explicit TcpListener(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// True when a TCP connection to host:port is accepted right now.
bool can_connect(const std::string& host, std::uint16_t port);

}  // namespace lumivar::test
