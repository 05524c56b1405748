// The WebSocket plumbing both hubs use: handshake with the origin rule, one strand per
// connection, a read pump and a write pump, deadlines and pings.
#include "bridge/ws_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <exception>
#include <string_view>

#include "app/logger.h"
#include "server/cors.h"

namespace lumivar::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kWriteBufferSize = 4096;
// How long the read pump pauses before offering a frame again that could not be taken.
constexpr auto kFrameRetryPause = std::chrono::milliseconds(5);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The host of an origin "scheme://host[:port]", lower-cased and without IPv6 brackets.
std::optional<std::string> origin_host(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = origin.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    return lower(rest.substr(1, close - 1));
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  return lower(rest);
}

std::string_view close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return {};
  }
}

// The text of a close frame received from the browser, e.g. "websocket: close 1000 (normal)".
std::string close_text(const websocket::close_reason& reason) {
  std::string text = "websocket: close " + std::to_string(reason.code);
  if (auto name = close_code_name(reason.code); !name.empty()) {
    text += " (" + std::string(name) + ")";
  }
  if (!reason.reason.empty()) {
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  }
  return text;
}

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Connection(beast::tcp_stream&& stream, Strand strand, PumpTimings timings)
      : strand_(std::move(strand)),
        ws_(std::move(stream)),
        timings_(timings),
        read_watch_(strand_),
        write_watch_(strand_),
        wakeup_(strand_) {
    ws_.read_message_max(timings.max_message_size);
    ws_.write_buffer_bytes(kWriteBufferSize);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  void wake() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->writer_waiting_) {
        self->wakeup_.cancel();
      } else {
        self->wake_pending_ = true;
      }
    });
  }

  void end() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  const Strand& strand() const { return strand_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  const PumpTimings& timings() const { return timings_; }
  bool closed() const { return closed_; }

  // Closes the TCP connection; pending reads and writes fail. On the strand only.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    read_watch_.cancel();
    write_watch_.cancel();
    wakeup_.cancel();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // The deadlines are plain times that the pumps move on every write and pong; only their
  // watchers touch timers (see watch()).
  void renew_read_deadline() { read_due_ = Clock::now() + timings_.pong_wait; }
  void start_write_deadline() { write_due_ = Clock::now() + timings_.write_wait; }
  void clear_write_deadline() { write_due_ = Clock::time_point::max(); }

  // Waits until woken or until `until`, whichever comes first.
  awaitable<void> wait_for_work(Clock::time_point until) {
    if (wake_pending_ || closed_) {
      wake_pending_ = false;
      co_return;
    }
    writer_waiting_ = true;
    wakeup_.expires_at(until);
    co_await wakeup_.async_wait(kTuple);
    writer_waiting_ = false;
    wake_pending_ = false;
  }

  // Closes the connection once the time in `due` has passed. The watcher's timer is set only
  // when it wakes, so moving a deadline costs no timer operation and no wake-up. While nothing
  // is due it looks again after `span`, the length of every deadline of its kind: a deadline
  // set meanwhile lies at most `span` after that look's arming, so the next wake-up comes no
  // later than the deadline and then waits for it exactly. The watcher owns a reference: its
  // last wake-up may come after both pumps have let go.
  static awaitable<void> watch(std::shared_ptr<Connection> conn,
                               asio::steady_timer Connection::*timer,
                               Clock::time_point Connection::*due, Clock::duration span) {
    asio::steady_timer& watch_timer = (*conn).*timer;
    for (;;) {
      const auto now = Clock::now();
      const auto at = (*conn).*due;
      if (at <= now) {
        conn->close();
        co_return;
      }
      watch_timer.expires_at(at - now < span ? at : now + span);
      co_await watch_timer.async_wait(kTuple);
      if (conn->closed_) {
        co_return;
      }
    }
  }
  static awaitable<void> watch_read(std::shared_ptr<Connection> conn) {
    const auto span = conn->timings_.pong_wait;
    return watch(std::move(conn), &Connection::read_watch_, &Connection::read_due_, span);
  }
  static awaitable<void> watch_write(std::shared_ptr<Connection> conn) {
    const auto span = conn->timings_.write_wait;
    return watch(std::move(conn), &Connection::write_watch_, &Connection::write_due_, span);
  }

 private:
  Strand strand_;
  websocket::stream<beast::tcp_stream> ws_;
  PumpTimings timings_;
  asio::steady_timer read_watch_;
  asio::steady_timer write_watch_;
  Clock::time_point read_due_ = Clock::time_point::max();
  Clock::time_point write_due_ = Clock::time_point::max();
  asio::steady_timer wakeup_;  // the write pump waits here for work or its next ping
  bool writer_waiting_ = false;
  bool wake_pending_ = false;
  bool closed_ = false;
};

awaitable<void> readPump(std::shared_ptr<Connection> conn, std::shared_ptr<PumpOwner> owner) {
  auto& ws = conn->ws();
  conn->renew_read_deadline();
  Connection* self = conn.get();  // the callback lives inside the connection
  ws.control_callback([self](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      self->renew_read_deadline();
    }
  });
  beast::flat_buffer buffer;
  asio::steady_timer pause(conn->strand());
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, kTuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        // An empty close frame stands for 1005; 1001 and 1006 are ordinary ways to leave.
        if (reason.code != websocket::close_code::none &&
            reason.code != websocket::close_code::going_away &&
            reason.code != websocket::close_code::no_status &&
            reason.code != websocket::close_code::abnormal) {
          log::error("closing websocket abnormally: " + close_text(reason));
        }
      }
      break;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    while (!owner->frame_received(frame) && !conn->closed()) {
      pause.expires_after(kFrameRetryPause);
      co_await pause.async_wait(kTuple);
    }
    if (conn->closed()) {
      break;
    }
  }
  ws.control_callback();
  owner->read_ended();
  conn->close();
}

awaitable<void> writePump(std::shared_ptr<Connection> conn, std::shared_ptr<PumpOwner> owner) {
  auto& ws = conn->ws();
  const auto period = conn->timings().ping_period;
  auto next_ping = Clock::now() + period;
  for (;;) {
    if (conn->closed()) {
      break;
    }
    if (Clock::now() >= next_ping) {
      conn->start_write_deadline();
      auto [ec] = co_await ws.async_ping({}, kTuple);
      conn->clear_write_deadline();
      if (ec) {
        break;
      }
      next_ping = Clock::now() + period;
      continue;
    }
    bool closed = false;
    if (auto body = owner->next_frame(closed)) {
      conn->start_write_deadline();
      ws.text(true);
      auto [ec, size] = co_await ws.async_write(asio::buffer(*body), kTuple);
      conn->clear_write_deadline();
      if (ec) {
        break;
      }
      continue;
    }
    if (closed) {
      // An empty close frame (no status code); whatever happens to it, this connection ends.
      conn->start_write_deadline();
      co_await ws.async_close(websocket::close_reason{}, kTuple);
      break;
    }
    co_await conn->wait_for_work(next_ping);
  }
  owner->write_ended();
  conn->close();
}

awaitable<void> handshake(std::shared_ptr<Connection> conn, server::UpgradeRequest request,
                          std::function<void(const std::shared_ptr<WsConnection>&)> on_open) {
  auto [ec] = co_await conn->ws().async_accept(request, kTuple);
  if (ec) {
    log::error(ec.message());
    conn->close();
    co_return;
  }
  try {
    on_open(conn);
  } catch (const std::exception& e) {
    log::error(std::string("websocket connection could not be opened: ") + e.what());
    conn->close();
  }
}

}  // namespace

bool websocket_origin_allowed(const server::Request& request) {
  if (server::origin_may_act(request)) {
    return true;
  }
  auto host = origin_host(request.header("Origin"));
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

void refuse_websocket_origin(server::Reply& reply) {
  const std::string text = "websocket: request origin not allowed";
  log::error(text);
  reply.set_text(server::http::status::forbidden, "Forbidden\n");
}

void accept_websocket(beast::tcp_stream&& stream, server::UpgradeRequest&& request,
                      PumpTimings timings,
                      std::function<void(const std::shared_ptr<WsConnection>&)> on_open) {
  auto strand = asio::make_strand(stream.get_executor());
  auto conn = std::make_shared<Connection>(std::move(stream), strand, timings);
  asio::co_spawn(strand, handshake(conn, std::move(request), std::move(on_open)), asio::detached);
}

void start_pumps(const std::shared_ptr<WsConnection>& conn, std::shared_ptr<PumpOwner> owner) {
  auto c = std::static_pointer_cast<Connection>(conn);
  const auto& strand = c->strand();
  asio::co_spawn(strand, Connection::watch_write(c), asio::detached);
  asio::co_spawn(strand, Connection::watch_read(c), asio::detached);
  asio::co_spawn(strand, writePump(c, owner), asio::detached);
  asio::co_spawn(strand, readPump(c, std::move(owner)), asio::detached);
}

}  // namespace lumivar::bridge
