// The HTTP server on Boost.Beast: one coroutine per connection on the I/O threads, handlers
// in the rooms their routes name.
#include "server/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/descriptors.h"
#include "app/logger.h"
#include "app/time_format.h"
#include "server/reply.h"
#include "server/request_log.h"

namespace lumivar::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The text of the busy answer.
constexpr std::string_view kBusy = "busy, try again";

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

asio::ip::address client_address(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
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

// The server's own answers to requests it cannot take, before the connection closes.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
constexpr std::string_view kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n";

// A whole answer of the server's own with its length, for a connection that then closes.
std::string plain_answer(unsigned status, std::string_view reason, std::string_view extra = {}) {
  const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extra) +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The raw replies a connection writes itself, outside the pipeline: the interim answer to
// "Expect: 100-continue", and the answers to requests it cannot take, after which it closes.
enum class RawReply { continue_body, bad_request, request_timeout, too_large, server_error };

std::string_view raw_reply_text(RawReply reply) {
  static const std::string request_timeout = plain_answer(408, "Request Timeout");
  switch (reply) {
    case RawReply::continue_body:
      return "HTTP/1.1 100 Continue\r\n\r\n";
    case RawReply::bad_request:
      return kBadRequest;
    case RawReply::request_timeout:
      return request_timeout;
    case RawReply::too_large:
      return kTooLarge;
    case RawReply::server_error:
      return kServerError;
  }
  return kServerError;
}

// Files up to this size go out in one write with the head; larger ones by sendfile after it.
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

// Reads exactly `size` bytes at `offset`; false when the file ends first or cannot be read.
bool read_exactly(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Sends `length` bytes of `fd` from `offset` by sendfile, waiting for room in the socket at most
// `timeout` each time.
awaitable<void> send_file_rest(beast::tcp_stream& stream, int fd, std::uint64_t offset,
                               std::uint64_t length, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = stream.socket();
  socket.non_blocking(true);
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
    ssize_t sent = ::sendfile(socket.native_handle(), fd, &position, chunk);
    if (sent > 0) {
      length -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) {
      throw beast::system_error(make_error_code(beast::errc::io_error));  // the file shrank
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      throw beast::system_error(beast::error_code(errno, beast::system_category()));
    }
    asio::steady_timer timer(socket.get_executor(), timeout);
    auto woken = co_await (socket.async_wait(tcp::socket::wait_write, use_awaitable) ||
                           timer.async_wait(use_awaitable));
    if (woken.index() == 1) {
      throw beast::system_error(make_error_code(beast::error::timeout));
    }
  }
}

// Writes the reply. A file's first block is read before the head goes out, so a file that
// cannot be read is answered 500 rather than with a head and no body.
awaitable<void> write_reply(beast::tcp_stream& stream, const Request& req, Reply& reply,
                            bool keep_alive, std::chrono::milliseconds timeout) {
  std::shared_ptr<const OpenFile> file;
  std::unique_ptr<char[]> first_block;
  std::size_t first_size = 0;
  if (auto* fb = std::get_if<FileBody>(&reply.body);
      fb != nullptr && req.method != http::verb::head && fb->length > 0) {
    file = fb->file;
    if (!file) {
      file = std::make_shared<const OpenFile>(::open(fb->path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    first_size = static_cast<std::size_t>(std::min<std::uint64_t>(fb->length, kFileBlock));
    first_block = std::make_unique_for_overwrite<char[]>(first_size);  // every byte is read into
    if (file->fd() < 0 || !read_exactly(file->fd(), first_block.get(), first_size, fb->offset)) {
      log::error("reading a file to send failed", {{"file", fb->path.string()}});
      reply.headers.clear();
      reply.set_text(http::status::internal_server_error, "500 Internal Server Error\n");
      file.reset();
    }
  }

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
  stream.expires_after(timeout);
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
    co_await asio::async_write(
        stream, std::array{asio::buffer(head), asio::const_buffer(first_block.get(), first_size)},
        use_awaitable);
    if (fb.length > first_size) {
      co_await send_file_rest(stream, file->fd(), fb.offset + first_size, fb.length - first_size,
                              timeout);
    }
  }
}

// Reads the rest of a body, each read within `timeout` of the previous one.
template <class Parser>
awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       Parser& parser, std::chrono::milliseconds timeout) {
  while (!parser.is_done()) {
    stream.expires_after(timeout);
    auto [ec, n] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec) {
      co_return ec;
    }
  }
  co_return beast::error_code{};
}

// A refusal of the server's own in the route's form: the JSON envelope with `status`, or plain
// text.
void refusal(const RouteSettings& route, Reply& reply, http::status status,
             std::string_view plain_text, std::string_view message) {
  reply.status = status;
  if (route.envelope) {
    write_response(reply, Response::fail(std::string(message)));
  } else {
    reply.set_text(status, std::string(plain_text));
  }
}

// Logs an event at most once per burst: the first time, then again once `quiet` has passed
// since the last line, with the number of events in between.
class BurstLog {
 public:
  explicit BurstLog(std::string text) : text_(std::move(text)) {}
  void note(std::string_view detail) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    ++count_;
    if (logged_ && now - last_ < std::chrono::seconds(10)) {
      return;
    }
    log::warning(text_, {{"detail", detail}, {"count", count_}});
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  std::string text_;
  std::mutex mutex_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t count_ = 0;
};

// Whether a head read is still pending, and whether its deadline passed.
struct HeadWatch {
  bool armed = true;
  bool late = false;
};

// Counts open connections in total and by client address.
class ConnectionLimiter {
 public:
  ConnectionLimiter(std::size_t total, std::size_t per_client)
      : max_total_(total), max_per_client_(per_client) {}

  class Slot {
   public:
    Slot(ConnectionLimiter* limiter, asio::ip::address client)
        : limiter_(limiter), client_(std::move(client)) {}
    Slot(Slot&& other) noexcept
        : limiter_(std::exchange(other.limiter_, nullptr)), client_(other.client_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limiter_ != nullptr) {
        limiter_->release(client_);
      }
    }

   private:
    ConnectionLimiter* limiter_;
    asio::ip::address client_;
  };

  // A slot for a new connection of `client`, or the reason there is none.
  Result<Slot> admit(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    if (total_ >= max_total_) {
      return make_error("too many connections");
    }
    std::size_t& mine = by_client_[client];
    if (mine >= max_per_client_) {
      return make_error("too many connections from " + client.to_string());
    }
    ++mine;
    ++total_;
    return Slot(this, client);
  }

 private:
  void release(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    --total_;
    auto it = by_client_.find(client);
    if (it != by_client_.end() && --it->second == 0) {
      by_client_.erase(it);
    }
  }

  const std::size_t max_total_;
  const std::size_t max_per_client_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> by_client_;
};

// Answers a connection past the caps with 503 and closes it, without waiting for anything:
// what the client has sent already is read first, so that the close does not reset the
// connection before the answer arrives.
void refuse_connection(tcp::socket& socket) {
  static const std::string answer = plain_answer(503, "Service Unavailable", "Retry-After: 1\r\n");
  const int fd = socket.native_handle();
  std::array<char, 4096> scratch{};
  for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  [[maybe_unused]] ssize_t sent =
      ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  beast::error_code ec;
  socket.close(ec);
}

}  // namespace

struct HttpServer::Impl {
  Impl(asio::io_context& io, std::shared_ptr<const Pipeline> p, const ServerOptions& options)
      : acceptor(io),
        pipeline(std::move(p)),
        rooms(options.rooms),
        limiter(options.max_connections, options.max_connections_per_client),
        head_timeout(options.head_timeout),
        idle_timeout(options.idle_timeout),
        transfer_timeout(options.transfer_timeout),
        on_connection_refused(options.on_connection_refused) {}

  // What the read step made of the next request on a connection.
  struct ReadOutcome {
    // The connection ends here, after `answer` when there is one.
    bool ended = false;
    std::optional<RawReply> answer;
    // The client may still be sending a body nobody reads: the close drains it first.
    bool unread_body = false;
    // The body passed the route's limit; the route's form of refusal answers it.
    bool too_large = false;
    bool keep_alive = false;
    RouteSettings route;
    std::unique_ptr<TempFile> spill;  // the body's temporary file, if it went to one
    std::chrono::steady_clock::time_point start;
  };

  awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  // One connection: read a request, dispatch it, then hand the connection over (WebSocket) or
  // write the reply; again while the connection is kept.
  awaitable<void> serve(beast::tcp_stream stream, ConnectionLimiter::Slot slot,
                        std::shared_ptr<Impl> self);
  // Waits for the next request (the idle time between requests, the head time for its head),
  // fills `req` from its head and reads its body as its route wants it.
  awaitable<ReadOutcome> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bool first, Request& req);
  // Answers a request: the refusal of a body too large, or the pipeline in the route's room.
  // False when the reply was abandoned.
  awaitable<bool> dispatch(Request& req, Reply& reply, const ReadOutcome& read);
  // Hands the connection to the route that upgraded it (WebSocket).
  void upgrade(beast::tcp_stream stream, Request& req, Reply& reply,
               std::chrono::steady_clock::time_point start);
  // Writes the reply and logs the request; false when the write failed.
  awaitable<bool> send_reply(beast::tcp_stream& stream, const Request& req, Reply& reply,
                             bool keep_alive, std::chrono::steady_clock::time_point start);
  awaitable<void> write_raw(beast::tcp_stream& stream, RawReply reply);
  // Runs the pipeline for `req` in the room its route names; false when the reply was
  // abandoned (the connection closes without an answer).
  awaitable<bool> run(Request& req, Reply& reply, const RouteSettings& route);

  tcp::acceptor acceptor;
  std::shared_ptr<const Pipeline> pipeline;
  Rooms rooms;
  ConnectionLimiter limiter;
  const std::chrono::milliseconds head_timeout;
  const std::chrono::milliseconds idle_timeout;
  const std::chrono::milliseconds transfer_timeout;
  std::function<void(const std::string&, const std::string&)> on_connection_refused;
  BurstLog refused_log{"connection refused"};
  BurstLog busy_log{"request refused as busy"};
  BurstLog accept_log{"accept failed"};
};

std::uint64_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// A setting's whole number from 1 to 2^31, nothing when unset.
Result<std::optional<std::uint64_t>> setting(
    const char* name, const std::function<const char*(const char*)>& lookup) {
  const char* text = lookup(name);
  if (text == nullptr || *text == '\0') {
    return std::optional<std::uint64_t>();
  }
  std::uint64_t value = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value == 0 || value > (1ull << 31)) {
    return make_error(std::string(name) + " must be a whole number from 1 to 2147483648");
  }
  return std::optional<std::uint64_t>(value);
}

}  // namespace

Status apply_environment(ServerOptions& options,
                         const std::function<const char*(const char*)>& lookup) {
  std::size_t* counts[] = {&options.max_connections, &options.max_connections_per_client};
  const char* count_names[] = {kMaxConnectionsVariable, kMaxConnectionsPerClientVariable};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    auto value = setting(count_names[i], lookup);
    if (!value) {
      return Error{value.error()};
    }
    if (*value) {
      *counts[i] = static_cast<std::size_t>(**value);
    }
  }
  std::chrono::milliseconds* times[] = {&options.head_timeout, &options.idle_timeout,
                                        &options.transfer_timeout};
  const char* time_names[] = {kHeadTimeoutVariable, kIdleTimeoutVariable, kTransferTimeoutVariable};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    auto value = setting(time_names[i], lookup);
    if (!value) {
      return Error{value.error()};
    }
    if (*value) {
      *times[i] = std::chrono::milliseconds(**value);
    }
  }
  return {};
}

HttpServer::HttpServer(std::shared_ptr<const Pipeline> pipeline, ServerOptions options)
    : options_(std::move(options)) {
  // Room for the connections below the descriptor limit, with some to spare for the files,
  // the database and the MQTT connections.
  constexpr std::uint64_t kSpareDescriptors = 256;
  const std::uint64_t descriptors = raise_descriptor_limit();
  if (descriptors > kSpareDescriptors * 2) {
    options_.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(options_.max_connections, descriptors - kSpareDescriptors));
  }
  impl_ = std::make_shared<Impl>(io_, std::move(pipeline), options_);
}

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

awaitable<bool> HttpServer::Impl::run(Request& req, Reply& reply, const RouteSettings& route) {
  Room room = route.room;
  for (;;) {
    req.room = room;
    try {
      if (room == Room::io) {
        pipeline->handle(req, reply);
        co_return true;
      }
      auto ticket = rooms.enter(room);
      if (!ticket) {
        busy_log.note(req.path);
        pipeline->record_refusal(req, "room_cap");
        reply.headers.set(http::field::retry_after, "1");
        refusal(route, reply, route.envelope ? http::status::ok : http::status::service_unavailable,
                "503 Service Unavailable: " + std::string(kBusy), kBusy);
        co_return true;
      }
      co_await asio::co_spawn(
          rooms.pool(room),
          [&, t = std::move(*ticket)]() -> awaitable<void> {
            pipeline->handle(req, reply);
            co_return;
          },
          use_awaitable);
      co_return true;
    } catch (const RunInRoom& moved) {
      if (room != Room::io || moved.room == Room::io) {
        log::error("a handler asked to move out of a room it is not in", {{"path", req.path}});
        co_return false;
      }
      room = moved.room;
      reply = Reply{};
      req.params.clear();
    } catch (const AbortReply&) {
      co_return false;
    } catch (const std::exception& e) {
      log::error("request failed", {{"error", e.what()}});
      co_return false;
    }
  }
}

awaitable<void> HttpServer::Impl::write_raw(beast::tcp_stream& stream, RawReply reply) {
  stream.expires_after(transfer_timeout);
  co_await asio::async_write(stream, asio::buffer(raw_reply_text(reply)),
                             asio::as_tuple(use_awaitable));
}

awaitable<HttpServer::Impl::ReadOutcome> HttpServer::Impl::read_request(beast::tcp_stream& stream,
                                                                        beast::flat_buffer& buffer,
                                                                        bool first, Request& req) {
  ReadOutcome out;
  auto end = [&out](std::optional<RawReply> answer = std::nullopt) {
    out.ended = true;
    out.answer = answer;
    return std::move(out);
  };
  // A kept connection may wait for its next request for the idle time; the head must then
  // be complete within the head time of its first byte (of the connection's start for the
  // first request).
  if (!first && buffer.size() == 0) {
    stream.expires_after(idle_timeout);
    auto [idle_ec, got] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
    if (idle_ec) {
      co_return end();
    }
    buffer.commit(got);
  }
  RequestParser<http::empty_body> header_parser;
  header_parser.header_limit(1 << 20);
  header_parser.body_limit(boost::none);
  // The stream's own deadline would close the socket, leaving no way to answer 408: a timer
  // cancels the read instead. Both run on the connection's strand; the timer touches the
  // socket only while the read is pending (`armed`).
  stream.expires_never();
  auto watch = std::make_shared<HeadWatch>();
  asio::steady_timer head_timer(stream.get_executor(), head_timeout);
  head_timer.async_wait([watch, &socket = stream.socket()](const beast::error_code& timer_ec) {
    if (!timer_ec && watch->armed) {
      watch->late = true;
      beast::error_code ignored;
      socket.cancel(ignored);
    }
  });
  auto [read_ec, n] = co_await http::async_read_header(stream, buffer, header_parser,
                                                       asio::as_tuple(use_awaitable));
  watch->armed = false;
  head_timer.cancel();
  if (watch->late) {
    co_return end(RawReply::request_timeout);
  }
  if (read_ec) {
    if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
        read_ec != asio::error::connection_reset && read_ec != asio::error::operation_aborted) {
      co_return end(RawReply::bad_request);
    }
    co_return end();
  }
  out.start = std::chrono::steady_clock::now();
  const auto& head = header_parser.get();
  req.method = head.method();
  req.method_text = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version();
  for (const auto& f : head) {
    req.headers.insert(f.name_string(), f.value());
  }
  out.keep_alive = head.keep_alive();
  if (!split_target(req.target, req)) {
    co_return end(RawReply::bad_request);
  }
  out.route = pipeline->settings_for(req);
  const RouteSettings& route = out.route;

  // The body: refused beyond the route's limit; in memory, or in a temporary file for the
  // routes that take large uploads.
  auto length = header_parser.content_length();
  if (length && *length > route.body_limit) {
    out.too_large = true;
  } else if (!header_parser.is_done()) {
    if (head[http::field::expect] == "100-continue") {
      stream.expires_after(transfer_timeout);
      co_await asio::async_write(stream, asio::buffer(raw_reply_text(RawReply::continue_body)),
                                 use_awaitable);
    }
    if (route.spill_body && (!length || *length > kInMemoryBody)) {
      out.spill = std::make_unique<TempFile>();
      RequestParser<http::file_body> file_parser{std::move(header_parser)};
      file_parser.body_limit(route.body_limit);
      beast::error_code ec;
      file_parser.get().body().open(out.spill->path().c_str(), beast::file_mode::write, ec);
      if (ec) {
        log::error("cannot store a request body", {{"error", ec}});
        co_return end(RawReply::server_error);
      }
      auto body_ec = co_await read_body(stream, buffer, file_parser, transfer_timeout);
      out.too_large = body_ec == http::error::body_limit;
      if (body_ec && !out.too_large) {
        co_return end();
      }
      file_parser.get().body().close();
      req.body_file = out.spill->path();
    } else {
      RequestParser<http::string_body> string_parser{std::move(header_parser)};
      string_parser.body_limit(route.body_limit);
      auto body_ec = co_await read_body(stream, buffer, string_parser, transfer_timeout);
      out.too_large = body_ec == http::error::body_limit;
      if (body_ec && !out.too_large) {
        co_return end();
      }
      req.body = std::move(string_parser.get().body());
    }
  }
  if (out.too_large) {
    pipeline->record_refusal(req, "body_cap");
    // The rest of the body is not read, so the connection cannot carry another request.
    out.unread_body = true;
    out.keep_alive = false;
    if (!route.envelope) {
      co_return end(RawReply::too_large);
    }
  }
  co_return out;
}

awaitable<bool> HttpServer::Impl::dispatch(Request& req, Reply& reply, const ReadOutcome& read) {
  if (read.too_large) {
    refusal(read.route, reply, http::status::payload_too_large, "413 Request Entity Too Large",
            "request body too large: the limit of " + req.path + " is " +
                std::to_string(read.route.body_limit) + " bytes");
    co_return true;
  }
  co_return co_await run(req, reply, read.route);
}

void HttpServer::Impl::upgrade(beast::tcp_stream stream, Request& req, Reply& reply,
                               std::chrono::steady_clock::time_point start) {
  UpgradeRequest up;
  up.method_string(req.method_text);
  up.target(req.target);
  up.version(req.version);
  for (const auto& f : req.headers) {
    up.insert(f.name_string(), f.value());
  }
  up.body() = std::move(req.body);
  log_request(req, reply.log_lines, 101, 0, std::chrono::steady_clock::now() - start);
  // The WebSocket keeps deadlines of its own.
  stream.expires_never();
  reply.upgrade(std::move(stream), std::move(up));
}

awaitable<bool> HttpServer::Impl::send_reply(beast::tcp_stream& stream, const Request& req,
                                             Reply& reply, bool keep_alive,
                                             std::chrono::steady_clock::time_point start) {
  std::uint64_t bytes = req.method == http::verb::head ? 0 : reply.body_size();
  try {
    co_await write_reply(stream, req, reply, keep_alive, transfer_timeout);
  } catch (const std::exception&) {
    log_request(req, reply.log_lines, static_cast<unsigned>(reply.status), 0,
                std::chrono::steady_clock::now() - start);
    co_return false;
  }
  log_request(req, reply.log_lines, static_cast<unsigned>(reply.status), bytes,
              std::chrono::steady_clock::now() - start);
  co_return true;
}

awaitable<void> HttpServer::Impl::serve(beast::tcp_stream stream, ConnectionLimiter::Slot slot,
                                        std::shared_ptr<Impl> self) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto remote_ep = stream.socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : endpoint_text(remote_ep);
  bool loopback = !ec && client_address(remote_ep).is_loopback();
  bool unread_body = false;
  for (bool first = true;; first = false) {
    Request req;
    req.remote = remote;
    req.remote_is_loopback = loopback;
    ReadOutcome read = co_await read_request(stream, buffer, first, req);
    unread_body = read.unread_body;
    if (read.answer) {
      co_await write_raw(stream, *read.answer);
    }
    if (read.ended) {
      break;
    }
    Reply reply;
    if (!co_await dispatch(req, reply, read)) {
      break;
    }
    if (reply.upgrade) {
      upgrade(std::move(stream), req, reply, read.start);
      co_return;
    }
    if (!co_await send_reply(stream, req, reply, read.keep_alive, read.start) || !read.keep_alive) {
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (unread_body) {
    // What the client still sends is read and dropped for a moment, so that closing does not
    // reset the connection before the client has read the answer.
    constexpr std::chrono::seconds kDrainTime{1};
    constexpr std::size_t kDrainBytes = 4u << 20;
    std::size_t drained = 0;
    stream.expires_after(kDrainTime);
    std::array<char, 16384> scratch{};
    while (drained < kDrainBytes) {
      auto [drain_ec, got] =
          co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
      if (drain_ec) {
        break;
      }
      drained += got;
    }
  }
}

awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  // Out of descriptors and similar: wait before trying again, longer each time, instead of
  // spinning on a listening socket that stays readable.
  constexpr std::chrono::milliseconds kFirstPause{10};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(acceptor.get_executor())),
        asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      accept_log.note(ec.message());
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    keep_from_children(socket.native_handle());
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      continue;  // already gone
    }
    auto slot = limiter.admit(client_address(peer));
    if (!slot) {
      refused_log.note(slot.error());
      if (on_connection_refused) {
        on_connection_refused(endpoint_text(peer), slot.error());
      }
      refuse_connection(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();  // the connection's strand
    asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), std::move(*slot), self),
                   asio::detached);
  }
}

void HttpServer::start() {
  asio::co_spawn(io_, impl_->accept_loop(impl_), asio::detached);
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
  impl_->rooms.stop();
}

}  // namespace lumivar::server
