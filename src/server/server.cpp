// The HTTP server on Boost.Beast: one coroutine per connection, handlers on a thread pool.
#include "server/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/descriptors.h"
#include "app/logger.h"
#include "app/time_format.h"
#include "server/request_log.h"

namespace lumivar::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Request bodies up to this size are read into memory; larger ones go to a temporary file.
constexpr std::uint64_t kInMemoryBodyLimit = 32ull << 20;
// Upper bound for any request body (view archives are the largest uploads).
constexpr std::uint64_t kMaxBodySize = 4ull << 30;

// Beast's field storage holds names and values of up to 65533 bytes and throws for longer ones.
// The throw happens inside a read operation, where nothing could catch it short of the thread's
// top, so a request that long in one header or trailer field is refused as too large instead.
constexpr std::size_t kMaxFieldSize = 65533;

template <class Body>
class RequestParser final : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  // Takes over the head that a parser of another body has read.
  template <class OtherBody>
  explicit RequestParser(RequestParser<OtherBody>&& other)
      : http::request_parser<Body>(static_cast<http::request_parser<OtherBody>&&>(other)) {}

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = http::error::header_limit;
      return;
    }
    ec = {};
    this->get().insert(name, name_string, value);
  }
};

// A temporary file that is removed when the owner goes away.
class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumivar-body-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = tmpl;
    }
  }
  ~TempFile() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool is_loopback(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

// Fills path, raw path and query from the request target; false when it cannot be parsed.
bool split_target(std::string_view target, Request& req) {
  if (target == "*") {
    req.path = "*";
    req.raw_path = "*";
    return true;
  }
  boost::urls::url_view url;
  if (!target.empty() && target.front() == '/') {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
      return false;
    }
    url = *parsed;
  } else {
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) {
      return false;
    }
    url = *parsed;
  }
  req.raw_path = std::string(url.encoded_path());
  req.path = url.path();
  if (req.path.empty()) {
    req.path = "/";
  }
  req.query = std::string(url.encoded_query());
  return true;
}

// Writes the request log lines of a finished request to standard output.
void log_request(const Request& req, int lines, unsigned status, std::uint64_t bytes,
                 std::chrono::steady_clock::duration elapsed) {
  if (lines <= 0) {
    return;
  }
  std::string line = std::string(request_log_prefix(std::chrono::system_clock::now())) + "\"" +
                     req.method_text + " http://" + logged_host(req.header("Host")) +
                     redacted_target(req.target) + " HTTP/" + std::to_string(req.version / 10) +
                     "." + std::to_string(req.version % 10) + "\" from " + req.remote + " - " +
                     std::to_string(status) + " " + std::to_string(bytes) + "B in " +
                     format_go_duration(elapsed) + "\n";
  static std::mutex out_mutex;  // keeps lines whole across connections
  std::lock_guard lock(out_mutex);
  for (int i = 0; i < lines; ++i) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

awaitable<void> write_simple(beast::tcp_stream& stream, std::string_view raw) {
  co_await asio::async_write(stream, asio::buffer(raw.data(), raw.size()), use_awaitable);
}

// Files are sent in blocks of this size.
constexpr std::uint64_t kFileBlock = 64 * 1024;

// The status line and header fields of `res`, as its serializer writes them.
std::string head_text(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> serializer{res};
  serializer.split(true);
  std::string text;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto& b : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(b.data()), b.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return text;
}

// Writes the reply; returns false when the connection must be closed afterwards.
awaitable<void> write_reply(beast::tcp_stream& stream, const Request& req, Reply& reply,
                            bool keep_alive) {
  http::response<http::empty_body> res;
  res.version(req.version);
  res.result(reply.status);
  for (const auto& f : reply.headers) {
    res.insert(f.name_string(), f.value());
  }
  res.set(http::field::date, http_date(std::time(nullptr)));
  unsigned code = static_cast<unsigned>(reply.status);
  bool bodiless = code / 100 == 1 || code == 204 || code == 304;
  std::uint64_t size = reply.body_size();
  if (!bodiless) {
    res.set(http::field::content_length, std::to_string(size));
  }
  res.keep_alive(keep_alive);
  const std::string head = head_text(res);
  if (bodiless || req.method == http::verb::head || size == 0) {
    co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
    co_return;
  }
  // The head goes out with the body (or its first block) in one write: one segment and one
  // system call for a small reply instead of two.
  if (const auto* s = std::get_if<std::string>(&reply.body)) {
    co_await asio::async_write(stream, std::array{asio::buffer(head), asio::buffer(*s)},
                               use_awaitable);
  } else if (const auto* v = std::get_if<std::string_view>(&reply.body)) {
    co_await asio::async_write(
        stream, std::array{asio::buffer(head), asio::buffer(v->data(), v->size())}, use_awaitable);
  } else {
    const auto& fb = std::get<FileBody>(reply.body);
    beast::file file;
    beast::error_code ec;
    file.open(fb.path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      throw beast::system_error(ec);
    }
    file.seek(fb.offset, ec);
    if (ec) {
      throw beast::system_error(ec);
    }
    const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(fb.length, kFileBlock));
    const auto buf = std::make_unique_for_overwrite<char[]>(block);  // every byte is read into
    std::uint64_t left = fb.length;
    bool head_sent = false;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
      std::size_t got = file.read(buf.get(), want, ec);
      if (ec || got == 0) {
        throw beast::system_error(ec ? ec : make_error_code(beast::errc::io_error));
      }
      if (head_sent) {
        co_await asio::async_write(stream, asio::buffer(buf.get(), got), use_awaitable);
      } else {
        co_await asio::async_write(
            stream, std::array{asio::buffer(head), asio::const_buffer(buf.get(), got)},
            use_awaitable);
        head_sent = true;
      }
      left -= got;
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

HttpServer::HttpServer(std::shared_ptr<const Pipeline> pipeline, ServerOptions options)
    : pipeline_(std::move(pipeline)),
      options_(std::move(options)),
      handlers_(static_cast<std::size_t>(options_.handler_threads)),
      impl_(std::make_unique<Impl>(io_)) {}

HttpServer::~HttpServer() {
  stop();
}

Status HttpServer::listen() {
  auto& acc = impl_->acceptor;
  beast::error_code ec;
  auto fail = [&](std::string_view op) {
    std::string text = ec.message();
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return make_error("listen tcp " + options_.listen_text + ": " + std::string(op) + ": " + text);
  };
  // Prefer one dual-stack socket; fall back to IPv4 where IPv6 is unavailable.
  tcp::endpoint ep(tcp::v6(), options_.port);
  if (!options_.address.empty()) {
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) {
      return fail("bind");
    }
    ep = tcp::endpoint(address, options_.port);
    acc.open(ep.protocol(), ec);
    if (ec) {
      return fail("socket");
    }
  } else if (acc.open(ep.protocol(), ec); !ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    ec.clear();
    ep = tcp::endpoint(tcp::v4(), options_.port);
    acc.open(ep.protocol(), ec);
    if (ec) {
      return fail("socket");
    }
  }
  keep_from_children(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    return fail("bind");
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen");
  }
  return {};
}

namespace {

awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Pipeline> pipeline,
                                 asio::thread_pool& handlers) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto remote_ep = stream.socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : endpoint_text(remote_ep);
  bool loopback = !ec && is_loopback(remote_ep);
  for (;;) {
    RequestParser<http::empty_body> header_parser;
    header_parser.header_limit(1 << 20);
    header_parser.body_limit(kMaxBodySize);
    auto [read_ec, n] = co_await http::async_read_header(stream, buffer, header_parser,
                                                         asio::as_tuple(use_awaitable));
    if (read_ec) {
      if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
          read_ec != asio::error::connection_reset && read_ec != asio::error::operation_aborted) {
        co_await write_simple(stream,
                              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
      }
      break;
    }
    auto start = std::chrono::steady_clock::now();
    const auto& head = header_parser.get();
    Request req;
    req.method = head.method();
    req.method_text = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    req.remote = remote;
    req.remote_is_loopback = loopback;
    for (const auto& f : head) {
      req.headers.insert(f.name_string(), f.value());
    }
    bool keep_alive = head.keep_alive();
    if (!split_target(req.target, req)) {
      co_await write_simple(stream,
                            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
      break;
    }
    if (head[http::field::expect] == "100-continue") {
      co_await write_simple(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    }

    // The body: in memory when small, otherwise in a temporary file.
    std::unique_ptr<TempFile> spill;
    auto length = header_parser.content_length();
    if (length && *length > kInMemoryBodyLimit) {
      spill = std::make_unique<TempFile>();
      RequestParser<http::file_body> file_parser{std::move(header_parser)};
      file_parser.body_limit(kMaxBodySize);
      file_parser.get().body().open(spill->path().c_str(), beast::file_mode::write, ec);
      if (ec) {
        co_await write_simple(stream,
                              "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
        break;
      }
      auto [body_ec, m] =
          co_await http::async_read(stream, buffer, file_parser, asio::as_tuple(use_awaitable));
      if (body_ec) {
        break;
      }
      file_parser.get().body().close();
      req.body_file = spill->path();
    } else if (!header_parser.is_done()) {
      RequestParser<http::string_body> string_parser{std::move(header_parser)};
      string_parser.body_limit(kInMemoryBodyLimit);
      auto [body_ec, m] =
          co_await http::async_read(stream, buffer, string_parser, asio::as_tuple(use_awaitable));
      if (body_ec == http::error::body_limit) {
        co_await write_simple(
            stream,
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large");
        break;
      }
      if (body_ec) {
        break;
      }
      req.body = std::move(string_parser.get().body());
    }

    Reply reply;
    bool aborted = false;
    try {
      co_await asio::co_spawn(
          handlers,
          [&]() -> awaitable<void> {
            pipeline->handle(req, reply);
            co_return;
          },
          use_awaitable);
    } catch (const AbortReply&) {
      aborted = true;
    } catch (const std::exception& e) {
      log::error("request failed", {{"error", e.what()}});
      aborted = true;
    }
    if (aborted) {
      break;
    }
    if (reply.upgrade) {
      UpgradeRequest up;
      up.method_string(req.method_text);
      up.target(req.target);
      up.version(req.version);
      for (const auto& f : req.headers) {
        up.insert(f.name_string(), f.value());
      }
      up.body() = std::move(req.body);
      log_request(req, reply.log_lines, 101, 0, std::chrono::steady_clock::now() - start);
      reply.upgrade(std::move(stream), std::move(up));
      co_return;
    }
    std::uint64_t bytes = req.method == http::verb::head ? 0 : reply.body_size();
    try {
      co_await write_reply(stream, req, reply, keep_alive);
    } catch (const std::exception&) {
      log_request(req, reply.log_lines, static_cast<unsigned>(reply.status), 0,
                  std::chrono::steady_clock::now() - start);
      break;
    }
    log_request(req, reply.log_lines, static_cast<unsigned>(reply.status), bytes,
                std::chrono::steady_clock::now() - start);
    if (!keep_alive) {
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Pipeline> pipeline,
                            asio::thread_pool& handlers) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and similar: wait a moment instead of spinning.
      log::error("accept failed", {{"error", ec}});
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    keep_from_children(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(beast::tcp_stream(std::move(socket)), pipeline, handlers),
                   asio::detached);
  }
}

}  // namespace

void HttpServer::start() {
  asio::co_spawn(io_, accept_loop(impl_->acceptor, pipeline_, handlers_), asio::detached);
  for (int i = 0; i < options_.io_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

void HttpServer::stop() {
  if (threads_.empty()) {
    return;
  }
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  handlers_.join();
}

}  // namespace lumivar::server
