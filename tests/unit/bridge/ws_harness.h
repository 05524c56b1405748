// A minimal HTTP front for unit tests of the WebSocket route handlers: accepts on 127.0.0.1,
// reads one request per connection, runs the handler and either hands the connection to its
// upgrade or writes its reply, as the real server does.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/http.h"

namespace lumivar::bridge::testing {

// Runs a handler behind a real loopback socket. The constructor binds and listens before it starts
// the threads, so port() is valid and clients can connect as soon as the object exists. One accept
// loop hands each connection to its own serve() coroutine, which translates the request, calls the
// handler synchronously, and then either gives the stream away or writes the reply. With more than
// one thread, handler calls for different connections may overlap.
class HandlerServer {
 public:
  // `param_prefix`: for routes with a last path segment {id} ("/ws/"), empty for fixed routes.
  HandlerServer(server::Handler handler, std::string param_prefix, int threads = 2)
      : handler_(std::move(handler)), prefix_(std::move(param_prefix)), acceptor_(io_) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide; port()
    // reports the choice.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Spawned before the threads start because run() returns at once when the context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~HandlerServer() {
    // Stopping makes run() return even though the accept loop never ends; without it the joins
    // would hang.
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  HandlerServer(const HandlerServer&) = delete;
  HandlerServer& operator=(const HandlerServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Taken before the socket is moved from in the next statement.
      auto executor = socket.get_executor();
      boost::asio::co_spawn(executor, serve(boost::beast::tcp_stream(std::move(socket))),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::beast::tcp_stream stream) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::flat_buffer buffer;
    server::UpgradeRequest raw;
    co_await http::async_read(stream, buffer, raw, boost::asio::use_awaitable);
    server::Request req;
    req.method = raw.method();
    req.method_text = std::string(raw.method_string());
    req.target = std::string(raw.target());
    // "/ws/a?x=1" splits into path "/ws/a" and query "x=1". Without a '?', npos makes substr keep
    // the whole target.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.raw_path = req.path;
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& f : raw) {
      req.headers.insert(f.name_string(), f.value());
    }
    // With prefix "/ws/", "/ws/n1" gives id "n1". Other paths still reach the handler, just
    // without an id.
    if (!prefix_.empty() && req.path.rfind(prefix_, 0) == 0) {
      req.params["id"] = req.path.substr(prefix_.size());
    }
    server::Reply reply;
    handler_(req, reply);
    if (reply.upgrade) {
      // The connection now belongs to the upgrade, so nothing below may touch the stream.
      reply.upgrade(std::move(stream), std::move(raw));
      co_return;
    }
    http::response<http::string_body> res;
    res.result(reply.status);
    for (const auto& f : reply.headers) {
      res.insert(f.name_string(), f.value());
    }
    if (const auto* body = std::get_if<std::string>(&reply.body)) {
      res.body() = *body;
    }
    res.keep_alive(false);
    // Has to follow the body assignment, since it derives Content-Length from the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, boost::asio::use_awaitable);
    beast::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  server::Handler handler_;
  std::string prefix_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace lumivar::bridge::testing
