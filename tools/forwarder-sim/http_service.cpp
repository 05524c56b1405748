// The HTTP listener of the simulated forwarder: one coroutine per connection, keep-alive.
#include "http_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "forwarder_routes.h"
#include "log.h"

namespace forwarder_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Accepts TCP connections and serves HTTP on each until the client closes, an error occurs or
// keep-alive ends. listen() opens the acceptor and spawns the accept loop, which spawns one
// serve() coroutine per socket; serve() turns each message into a plain HttpRequest, calls
// handle_request() and writes the answer. The coroutines hold references to the acceptor and the
// state, so both must outlive the io_context's work.
constexpr std::size_t kBodyLimit = std::size_t{16} * 1024 * 1024;
constexpr std::chrono::seconds kIdleTimeout{60};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpRequest to_request(const http::request<http::string_body>& in) {
  HttpRequest out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Lower-case names are what HttpRequest promises its readers. emplace() does not overwrite, so
    // of a repeated header the first value is kept.
    out.headers.emplace(std::move(name), std::string(field.value()));
  }
  out.body = in.body();
  return out;
}

asio::awaitable<void> serve(beast::tcp_stream stream, ForwarderState& state) {
  // Lives outside the loop because a read may already pull in bytes of the next request, which the
  // next round must start from.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // One deadline covers both the idle wait for a request and the reading of it, body included;
    // the write below gets its own 60 seconds.
    stream.expires_after(kIdleTimeout);
    auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A client that closes, a timeout and a body over 16 MiB all end up here, and the connection
    // ends without an answer.
    if (read_error) {
      break;
    }
    const auto request = parser.release();
    const auto answer = handle_request(state, to_request(request), now_ms());

    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    response.set(http::field::server, "forwarder-sim");
    for (const auto& [name, value] : answer.headers) {
      // insert() rather than set(), so that an answer may carry the same header name more than
      // once.
      response.insert(name, value);
    }
    response.body() = answer.body;
    response.keep_alive(request.keep_alive());
    // Must follow the assignment of the body, since it derives Content-Length from it.
    response.prepare_payload();
    stream.expires_after(kIdleTimeout);
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !response.keep_alive()) {
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ForwarderState& state) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Closing the acceptor cancels the pending accept, which is the way out of this loop.
      if (error == asio::error::operation_aborted) {
        co_return;
      }
      log::error("accepting a connection failed: " + error.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(beast::tcp_stream(std::move(socket)), state),
                   asio::detached);
  }
}

}  // namespace

HttpService::HttpService(asio::io_context& io, ForwarderState& state)
    : io_(io), state_(state), acceptor_(io) {}

// Each step runs only if the one before succeeded, so ec still holds the first failure at the end.
// The reuse option must be set before bind() to have an effect; it allows a quick restart on the
// same port.
std::optional<std::string> HttpService::listen(const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return "bad listen address " + host + ": " + ec.message();
  }
  const tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
  }
  asio::co_spawn(io_, accept_loop(acceptor_, state_), asio::detached);
  return std::nullopt;
}

// Asks the socket itself, and throws if the acceptor is not open, so call it after listen() has
// succeeded.
std::uint16_t HttpService::port() const {
  return acceptor_.local_endpoint().port();
}

}  // namespace forwarder_sim
