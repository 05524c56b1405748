// The HTTP server: accepts connections, reads requests, runs the pipeline, writes replies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/result.h"
#include "server/pipeline.h"

namespace lumivar::server {

struct ServerOptions {
  std::uint16_t port = 8149;
  std::string address;                // one IP address to listen on; empty: every interface
  std::string listen_text = ":8149";  // how the listen address is named in errors
  int io_threads = 2;
  int handler_threads = 16;  // handlers may block (database, file imports)
};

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
  std::shared_ptr<const Pipeline> pipeline_;
  ServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::thread_pool handlers_;
  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
};

}  // namespace lumivar::server
