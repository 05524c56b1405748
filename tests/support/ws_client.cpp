// The WebSocket test client: one io_context per client, run only inside the client's calls.
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <stdexcept>

namespace lumivar::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Turns Beast's asynchronous WebSocket stream into blocking calls with a time limit. Each waiting
// call starts an operation whose handler sets a flag and then turns the io_context in run_until
// until that flag holds. A read may outlive the call that began it: its handler then runs inside a
// later call and leaves the message in `received`, where read() picks it up. `ended` is shared by
// all of them; once it is set, no new read starts and write() throws. open() comes first, since
// the other operations need a finished handshake.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> received;
  bool ended = false;
  bool reading = false;
  std::optional<std::pair<std::uint16_t, std::string>> close_frame;
  int pings = 0;

  // Connects and runs the handshake; the handshake's error, with the reply in `response`.
  beast::error_code open(const WsOptions& options, websocket::response_type& response) {
    tcp::resolver resolver(io);
    // This overload reports a failed lookup by throwing, not through the returned code;
    // boost::system::system_error derives from std::runtime_error, so callers still see the
    // promised type.
    auto endpoints = resolver.resolve(options.host, std::to_string(options.port));
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::error_code ec;
    for (const auto& entry : endpoints) {
      socket.close(ec);
      // Opened by hand rather than by connect, because the receive buffer has to be sized before
      // the TCP handshake, when the window scale is agreed.
      socket.open(entry.endpoint().protocol(), ec);
      if (options.receive_buffer > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
      }
      socket.connect(entry.endpoint(), ec);
      if (!ec) {
        break;
      }
    }
    // Here `ec` is the result of the last connect tried: clear after a success, otherwise the
    // error of the last endpoint.
    if (ec) {
      return ec;
    }
    // Copied into the decorator because the stream keeps that callable after this function has
    // returned, while `options` belongs to the caller.
    auto headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        req.set(name, value);
      }
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        ++pings;
      }
    });
    beast::get_lowest_layer(ws).expires_after(kTimeout);
    ws.handshake(response, options.host + ":" + std::to_string(options.port), options.target, ec);
    beast::get_lowest_layer(ws).expires_never();
    return ec;
  }

  // Reads one message from the socket unless a read is under way; nothing is read otherwise.
  void start_reading() {
    // A stream allows one pending read at a time. After a read() that timed out, its operation is
    // still waiting, and the next call joins it instead of starting a second.
    if (reading || ended) {
      return;
    }
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        ended = true;
        // `closed` means that a close frame arrived. A connection that just breaks off ends with
        // another error and leaves `close_frame` empty.
        if (ec == websocket::error::closed) {
          close_frame.emplace(ws.reason().code,
                              std::string(ws.reason().reason.data(), ws.reason().reason.size()));
        }
        return;
      }
      received.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.consume(buffer.size());
    });
  }

  // Runs handlers until `done` holds or the time runs out.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // An io_context that has run out of work stays stopped and would return at once from later
    // runs until it is restarted.
    io.restart();
    io.poll();  // whatever is ready already, also with no time to wait
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      io.restart();
      io.run_one_for(deadline - now);
    }
    return true;
  }

  // asio::buffer refers to the caller's bytes without copying them, so a successful return comes
  // only after the handler has run. A pending read can complete during this wait too, and its
  // message is queued for read().
  void write(std::string_view bytes, bool text) {
    if (ended) {
      throw std::runtime_error("websocket write after the connection ended");
    }
    bool done = false;
    beast::error_code result;
    ws.text(text);
    ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                   [&](beast::error_code ec, std::size_t) {
                     done = true;
                     result = ec;
                   });
    if (!run_until([&] { return done; }, kTimeout)) {
      throw std::runtime_error("websocket write timed out");
    }
    if (result) {
      throw std::runtime_error("websocket write failed: " + result.message());
    }
  }
};

WsClient::WsClient(const WsOptions& options) : impl_(std::make_unique<Impl>()) {
  websocket::response_type response;
  if (auto ec = impl_->open(options, response)) {
    throw std::runtime_error("websocket handshake to " + options.target +
                             " failed: " + ec.message() + " (status " +
                             std::to_string(response.result_int()) + ")");
  }
}

WsClient::~WsClient() = default;

WsRefusal WsClient::refused(const WsOptions& options) {
  Impl impl;
  websocket::response_type response;
  auto ec = impl.open(options, response);
  if (!ec) {
    return {101, {}};
  }
  return {response.result_int(), response.body()};
}

void WsClient::send_text(std::string_view text) {
  impl_->write(text, true);
}

void WsClient::send_binary(std::string_view bytes) {
  impl_->write(bytes, false);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->received.empty()) {
    impl_->start_reading();
  }
  // Messages already queued are handed out even after the connection has ended; nullopt comes once
  // the queue is empty.
  impl_->run_until([&] { return !impl_->received.empty() || impl_->ended; }, timeout);
  if (impl_->received.empty()) {
    return std::nullopt;
  }
  std::string message = std::move(impl_->received.front());
  impl_->received.pop_front();
  return message;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  return impl_->run_until(
      [&] {
        // The predicate is evaluated again after each handler, so a new read follows each finished
        // one. Messages that arrive meanwhile stay queued for read().
        impl_->start_reading();
        return impl_->ended;
      },
      timeout);
}

void WsClient::close(std::uint16_t code, std::string_view reason) {
  if (impl_->ended) {
    return;
  }
  websocket::close_reason frame;
  if (code != 0) {
    frame.code = code;
    frame.reason.assign(reason.data(), reason.size());
  }
  bool done = false;
  impl_->ws.async_close(frame, [&](beast::error_code) {
    done = true;
    // Set whatever the result of the close, so that a second close() returns at once and a later
    // write throws.
    impl_->ended = true;
  });
  impl_->run_until([&] { return done; }, kTimeout);
}

void WsClient::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  impl_->run_until([&] { return impl_->ended; }, kTimeout);
}

bool WsClient::ended() const {
  return impl_->ended;
}

std::optional<std::pair<std::uint16_t, std::string>> WsClient::close_frame() const {
  return impl_->close_frame;
}

int WsClient::pings() const {
  return impl_->pings;
}

}  // namespace lumivar::test
