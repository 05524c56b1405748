// The request and reply types every HTTP handler works with, and the handler signature.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/form.h"

namespace lumivar::server {

namespace http = boost::beast::http;

// The WebSocket handshake request handed to an upgrade handler, with the connection.
using UpgradeRequest = http::request<http::string_body>;
using UpgradeHandler = std::function<void(boost::beast::tcp_stream&&, UpgradeRequest&&)>;

// Where a route's handler runs. `io`: on the connection's own I/O thread, for handlers that never
// wait (embedded pages, view files); every other room is a bounded executor of its own, so that
// slow work of one kind (password hashing, imports, database writes) never holds up another.
enum class Room { io, read, write, hashing, import };

class Request {
 public:
  http::verb method = http::verb::unknown;
  std::string method_text;  // as sent, e.g. "GET" or a non-standard word
  std::string target;       // the request-target as sent (path and query, percent-encoded)
  std::string path;         // the decoded URL path, e.g. "/view/img/a.png"
  std::string raw_path;     // the URL path still percent-encoded
  std::string query;        // the raw query without "?"
  unsigned version = 11;    // 10 or 11
  http::fields headers;
  std::string remote;  // client address and port, "127.0.0.1:53422"
  bool remote_is_loopback = false;
  Room room = Room::read;  // where the handler is running

  // The body: held in memory, or spilled to a temporary file for large bodies.
  std::string body;
  std::filesystem::path body_file;  // empty unless spilled; removed after the request

  // What decoding the URL-encoded form values may cost.
  FormLimits form_limits = FormLimits::Process();

  // Parameters of the matched route, such as {"id", "..."}.
  std::map<std::string, std::string, std::less<>> params;

  std::string_view header(std::string_view name) const;
  std::string_view param(std::string_view name) const;

  // Form values by name: URL-encoded body first, then the URL query, then a multipart body;
  // the first value wins, a missing name reads as empty text. Parsed once, on first use.
  std::string form_value(std::string_view name);
  // An uploaded file of a multipart body, or nullptr.
  const FormFile* form_file(std::string_view name);
  // The parse error of the body, if any (after the first form access).
  const std::string& form_error();

 private:
  void parse_form();
  bool form_parsed_ = false;
  std::string form_error_;
  FormValues form_;
};

// An open file descriptor, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file region sent as the reply body (static files and byte ranges). With `file` set the
// bytes come from that descriptor, so a file replaced after it was opened is still sent whole
// as it was; otherwise `path` is opened when the reply is written.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const OpenFile> file{};
};

class Reply {
 public:
  http::status status = http::status::ok;
  http::fields headers;
  // Owned text, a file region, or bytes that outlive the reply (the embedded page files).
  std::variant<std::string, FileBody, std::string_view> body;

  // When set, the server hands the connection and the request to this handler after the
  // handler returns, instead of writing a reply (WebSocket upgrades).
  UpgradeHandler upgrade;

  // How many request-logger layers saw this request; the server writes that many log lines
  // once the reply is complete.
  int log_lines = 0;

  void set_text(http::status s, std::string text,
                std::string_view content_type = "text/plain; charset=utf-8");
  std::uint64_t body_size() const;
};

using Handler = std::function<void(Request&, Reply&)>;

// Thrown by a handler to abandon the reply: the connection is closed without an answer and
// failure recovery lets it pass untouched.
struct AbortReply {};

// Thrown by a handler on the I/O thread that finds it would have to wait: the server runs the
// request again, from the start, in `room`. Passes failure recovery like AbortReply.
struct RunInRoom : AbortReply {
  Room room = Room::read;
};

// Throws RunInRoom{room} when the request is being handled on the I/O thread.
void leave_io_thread(const Request& request, Room room = Room::read);

// The reply for names that do not exist ("404 page not found").
void write_not_found(Reply& reply);

}  // namespace lumivar::server
