// The current-data hub behind "/ws/current": one set of debug clients, fed by the device hub
// through the current-data feed; frames are made valid UTF-8 (GBK fallback) before they go out.
#include "bridge/current_hub.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app/logger.h"
#include "json/utf8.h"

namespace lumivar::bridge {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The debug clients are not grouped: all of them share one key.
const std::string kAllClients;

// An open iconv conversion, closed with its owner.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) {
      ::iconv_close(cd_);
    }
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const {
    // (iconv_t)-1 is how iconv_open reports failure.
    return cd_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// GBK bytes decoded to UTF-8; each byte that does not decode becomes U+FFFD. Fails only when the
// conversion itself is unavailable or breaks down.
Result<std::string> decode_gbk(std::string_view bytes) {
  Iconv conv("UTF-8", "GBK");
  if (!conv.ok()) {
    return make_error(std::strerror(errno));
  }
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  // iconv takes a non-const input pointer but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[4096];
  while (in_left > 0) {
    char* next = chunk;
    std::size_t out_left = sizeof chunk;
    const std::size_t done = ::iconv(conv.get(), &in, &in_left, &next, &out_left);
    out.append(chunk, static_cast<std::size_t>(next - chunk));
    if (done != static_cast<std::size_t>(-1)) {
      continue;
    }
    if (errno == E2BIG) {
      continue;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      out += kReplacement;
      ++in;
      --in_left;
      ::iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    return make_error(std::strerror(errno));
  }
  return out;
}

}  // namespace

std::string mark_invalid_utf8_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = json::utf8_sequence_length(text, pos);
    if (len == 0) {
      if (!in_run) {
        out += "<INV>";
        in_run = true;
      }
      ++pos;
      continue;
    }
    in_run = false;
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

namespace {

// The pumps of one "/ws/current" connection: input is read and dropped.
class CurrentPumps final : public PumpOwner {
 public:
  explicit CurrentPumps(std::shared_ptr<SimpleClient> client) : client_(std::move(client)) {}

  bool frame_received(std::string&) override { return true; }
  void read_ended() override { client_->hub.unregister_client(client_); }
  std::optional<std::string> next_frame(bool& closed) override {
    if (auto bytes = client_->send.take(closed)) {
      return make_valid_utf8(*bytes);
    }
    return std::nullopt;
  }
  void write_ended() override {}

 private:
  std::shared_ptr<SimpleClient> client_;
};

}  // namespace

std::string make_valid_utf8(std::string_view bytes) {
  if (json::find_invalid_utf8(bytes) == std::string_view::npos) {
    return std::string(bytes);
  }
  std::string text(bytes);
  if (auto decoded = decode_gbk(bytes); !decoded) {
    log::error("failed to decode non-unicode bytes as GBK: " + decoded.error());
  } else {
    // The decoder's output is checked once more; ill-formed sequences become U+FFFD.
    text = json::to_valid_utf8(*decoded);
  }
  return mark_invalid_utf8_runs(text);
}

SimpleClient::SimpleClient(SimpleHub& owner, std::shared_ptr<WsConnection> connection)
    : hub(owner), conn(std::move(connection)) {
  if (conn) {
    send.set_waker([weak = std::weak_ptr<WsConnection>(conn)] {
      if (auto c = weak.lock()) {
        c->wake();
      }
    });
  }
}

SimpleHub::SimpleHub(ByteQueue& current_feed, PumpTimings timings)
    : current_feed_(current_feed), timings_(timings) {}

SimpleHub::~SimpleHub() {
  stop();
}

void SimpleHub::start() {
  reader_ = std::jthread([this](const std::stop_token& stop) {
    thread_.feed(current_feed_, stop,
                 [this](const std::string& bytes) { clients.offer(kAllClients, bytes); });
  });
}

void SimpleHub::stop() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  thread_.stop();
  // A stopped hub lets go of its connections, so they end with their own event loop: those
  // registered while it was stopping too. The thread is gone, so this runs here.
  thread_.call([this] { clients.clear(); });
}

void SimpleHub::register_client(std::shared_ptr<SimpleClient> client) {
  thread_.post([this, client = std::move(client)] { clients.add(kAllClients, client); });
}

void SimpleHub::unregister_client(std::shared_ptr<SimpleClient> client) {
  thread_.post([this, client = std::move(client)] { clients.remove(kAllClients, client); });
}

std::size_t SimpleHub::client_count() {
  std::size_t count = 0;
  thread_.call([&] { count = clients.size(kAllClients); });
  return count;
}

server::Handler currentDataHandler(SimpleHub& hub) {
  return [&hub](server::Request& request, server::Reply& reply) {
    if (!websocket_origin_allowed(request)) {
      refuse_websocket_origin(reply);
      return;
    }
    reply.upgrade = [&hub](boost::beast::tcp_stream&& stream, server::UpgradeRequest&& upgrade) {
      accept_websocket(std::move(stream), std::move(upgrade), hub.timings(),
                       [&hub](const std::shared_ptr<WsConnection>& conn) {
                         auto client = std::make_shared<SimpleClient>(hub, conn);
                         hub.register_client(client);
                         start_pumps(conn, std::make_shared<CurrentPumps>(client));
                       });
    };
  };
}

}  // namespace lumivar::bridge
