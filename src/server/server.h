// The HTTP server: accepts connections, reads requests, runs the pipeline, writes replies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/result.h"
#include "server/pipeline.h"
#include "server/rooms.h"

namespace lumivar::server {

struct ServerOptions {
  std::uint16_t port = 8149;
  std::string address;                // one IP address to listen on; empty: every interface
  std::string listen_text = ":8149";  // how the listen address is named in errors
  int io_threads = 2;
  RoomSizes rooms{};

  // Open connections at most, in total and from one client address; past either the
  // connection is answered 503 and closed. The total is lowered to fit the descriptor limit.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;

  // A request head must be complete this long after the connection opened or, on a kept
  // connection, after its first byte; otherwise 408 and the connection closes.
  std::chrono::milliseconds head_timeout{10'000};
  // A kept connection with no request closes after this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request body or a reply stalled for this long (no byte moved) ends the connection.
  std::chrono::milliseconds transfer_timeout{30'000};

  // Told of every connection refused by the caps: the client's address and port, and the reason.
  // May be empty. Called on the accepting thread: it must not block.
  std::function<void(const std::string& client, const std::string& reason)> on_connection_refused;
};

// The settings' environment variables; a value that is not a positive whole number is an error.
inline constexpr const char* kMaxConnectionsVariable = "LUMIVAR_MAX_CONNECTIONS";
inline constexpr const char* kMaxConnectionsPerClientVariable =
    "LUMIVAR_MAX_CONNECTIONS_PER_CLIENT";
inline constexpr const char* kHeadTimeoutVariable = "LUMIVAR_HTTP_HEAD_TIMEOUT_MS";
inline constexpr const char* kIdleTimeoutVariable = "LUMIVAR_HTTP_IDLE_TIMEOUT_MS";
inline constexpr const char* kTransferTimeoutVariable = "LUMIVAR_HTTP_TRANSFER_TIMEOUT_MS";

// Overrides `options` with those of the variables above that are set (::getenv in the program).
Status apply_environment(ServerOptions& options,
                         const std::function<const char*(const char*)>& lookup);

// Raises the soft limit of open descriptors to the hard limit; gives the new soft limit.
std::uint64_t raise_descriptor_limit();

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Pipeline> pipeline, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the address, or on all interfaces. The error text names the listen
  // address, as in "listen tcp :8149: bind: address already in use".
  Status listen();

  // Serves on background threads until the process ends (or stop() is called).
  void start();
  void stop();

  boost::asio::io_context& io_context() { return io_; }

 private:
  struct Impl;
  ServerOptions options_;
  boost::asio::io_context io_;
  std::shared_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
};

}  // namespace lumivar::server
