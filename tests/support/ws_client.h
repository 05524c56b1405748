// A WebSocket client for tests (Boost.Beast): runs the handshake with chosen headers, sends
// frames, and reads what the server sends. It takes a message off the socket only when read()
// asks for one, so a test that does not read leaves the server's frames in the TCP buffers, like
// a browser that stopped reading. Pings are answered while a read is under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::test {

struct WsOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8149;
  std::string target = "/";
  // Extra handshake headers, e.g. {"Origin", "http://localhost:5173"}.
  std::vector<std::pair<std::string, std::string>> headers{};
  // SO_RCVBUF of the socket before connecting; 0 keeps the system's default.
  int receive_buffer = 0;
};

// The reply to a refused handshake.
struct WsRefusal {
  unsigned status = 0;
  std::string body;
};

class WsClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{10'000};

  // Connects and runs the handshake; throws std::runtime_error when it does not succeed.
  explicit WsClient(const WsOptions& options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Runs a handshake that is expected to fail; the status and body of the server's reply, or
  // status 101 when the handshake succeeded after all.
  static WsRefusal refused(const WsOptions& options);

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);

  // The next data message; nothing when none arrives in time or the connection has ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout = kTimeout);
  // Reads until the connection ends; false when it is still open after `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = kTimeout);

  // Sends a close frame (`code` 0: an empty one) and waits for the closing handshake.
  void close(std::uint16_t code, std::string_view reason = {});
  // Drops the TCP connection without a close frame.
  void drop();

  bool ended() const;
  // The close frame received from the server: its code (0 for an empty frame) and reason;
  // nothing when none arrived.
  std::optional<std::pair<std::uint16_t, std::string>> close_frame() const;
  // Pings received so far (each answered by a pong).
  int pings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::test
