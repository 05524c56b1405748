// A blocking HTTP/1.1 client for tests, on Boost.Beast. Beast stays in this one file to keep
// the test build quick.
#include "support/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <stdexcept>

namespace lumivar::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Writes requests as plain bytes, sends them over a kept TCP connection and collects the reply
// through Beast's parser callbacks. The get and post helpers all end in HttpClient::send, which
// opens a connection when none is kept, runs one exchange and tries once more if a reused
// connection proves closed. Impl owns the socket and read buffer and runs each asynchronous
// operation to its end on its own io_context, so calls block. That state has no lock, so one
// client must not be used from two threads at once.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool has(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) {
      return true;
    }
  }
  return false;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Errors that mean the peer closed the connection, as opposed to a timeout or a malformed reply;
// send retries only after one of these.
bool connection_dropped(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

// Collects a reply as received. Beast's own message type groups repeated header names, so the
// headers are taken from the parser's callbacks to keep their order.
class ReplyParser : public http::basic_parser<false> {
 public:
  // Filled by the callbacks below while Beast parses; exchange moves it out after a complete read.
  HttpResponse response;

 private:
  // The base class demands this override, but a parser for replies has no request line to report.
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version,
                        beast::error_code&) override {
    response.status = static_cast<unsigned>(code);
    response.reason = std::string(reason.data(), reason.size());
    response.version = static_cast<unsigned>(version);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    response.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    response.body.append(body.data(), body.size());
    // The result tells Beast how many bytes were consumed; taking all of them means no body data
    // is offered again.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  // Chunked replies arrive here with the chunk framing removed, so the body reads the same as one
  // sent with Content-Length.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    response.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) {
      out.push_back(v);
    }
  }
  return out;
}

std::vector<std::string> HttpResponse::header_tokens(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& value : header_values(name)) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      // At the last token comma is npos, and npos - start still exceeds what is left, so substr
      // takes the rest. After a trailing comma start equals the size, which substr accepts and
      // answers with an empty token. "a,, b" thus gives a and b.
      std::string token = trim(std::string_view(value).substr(start, comma - start));
      if (!token.empty()) {
        out.push_back(std::move(token));
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  return out;
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartBody& MultipartBody::add_field(std::string_view name, std::string_view value) {
  // Each part opens with its delimiter and ends with CRLF, so the next delimiter starts on a line
  // of its own. The boundary must not occur inside a value.
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
  return *this;
}

MultipartBody& MultipartBody::add_file(std::string_view name, std::string_view filename,
                                       std::string_view content, std::string_view content_type) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"; filename=\"" + std::string(filename) +
            "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n" + std::string(content) +
            "\r\n";
  return *this;
}

std::string MultipartBody::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartBody::body() const {
  // The closing delimiter is added to a copy, so parts can still be added after a call.
  return parts_ + "--" + boundary_ + "--\r\n";
}

std::string form_urlencode(const FormFields& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      // Without the cast a byte above 127 could be negative and spoil the comparisons and the
      // index into kHex. Byte 0xC3 gives 12 and 3, written as %C3.
      const auto u = static_cast<unsigned char>(c);
      if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
          u == '.' || u == '_' || u == '~') {
        out += c;
      } else if (u == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even a field with empty name and value writes "=", so out is empty only before the first
    // field.
    if (!out.empty()) {
      out += '&';
    }
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

struct HttpClient::Impl {
  std::string host;
  std::uint16_t port;
  // Declared before the stream, which refers to it and so has to be destroyed first.
  net::io_context ioc;
  // Has a value only while a connection is kept; send relies on that to tell a reused connection
  // from a new one.
  std::optional<beast::tcp_stream> stream;
  // May hold bytes read beyond the end of a reply, which belong to the next read on the same
  // connection.
  beast::flat_buffer buffer;

  // Runs one asynchronous operation to completion; the stream's deadline bounds it.
  template <typename Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    // tcp_stream applies its deadline to asynchronous operations only. When it passes, the
    // operation completes with an error, so the run() below returns.
    stream->expires_after(kTimeout);
    // The extra arguments absorb what some operations pass besides the error, such as a byte
    // count.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context that ran out of work stays stopped; without the restart the next run() would
    // return at once and leave the handler uncalled.
    ioc.restart();
    ioc.run();
    return result;
  }

  void open() {
    stream.emplace(ioc);
    // Leftovers from an earlier connection would otherwise be parsed as the start of the next
    // reply.
    buffer.clear();
    const net::ip::tcp::endpoint endpoint(net::ip::make_address(host), port);
    const auto ec = run([&](auto handler) { stream->async_connect(endpoint, handler); });
    if (ec) {
      // A stream left in place after a failed connect would look like a kept connection to the
      // next send.
      stream.reset();
      throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                               ec.message());
    }
  }

  void close() {
    if (stream) {
      beast::error_code ignored;
      // The peer may have closed already, so a failing shutdown is expected and ignored.
      stream->socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      stream->close();
      stream.reset();
    }
  }

  // One exchange on the current connection. `dropped` tells that the connection was found
  // closed before any byte of a reply arrived.
  std::optional<HttpResponse> exchange(const std::string& request, bool head, bool& dropped,
                                       std::string& error) {
    auto ec = run([&](auto handler) { net::async_write(*stream, net::buffer(request), handler); });
    if (ec) {
      dropped = connection_dropped(ec);
      error = "sending the request failed: " + ec.message();
      return std::nullopt;
    }
    ReplyParser parser;
    // Replaces Beast's default limits so that large replies can be read: no practical bound on the
    // body, and 1,048,576 bytes for the header.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1u << 20);
    // A reply to HEAD can announce a Content-Length yet carries no body; without this the read
    // would wait for bytes that never come.
    parser.skip(head);
    ec = run([&](auto handler) { http::async_read(*stream, buffer, parser, handler); });
    if (ec) {
      // Once part of a reply has been parsed, a lost connection is a real failure and must not
      // lead to a resend.
      dropped = !parser.got_some() && connection_dropped(ec);
      error = "reading the reply failed: " + ec.message();
      return std::nullopt;
    }
    HttpResponse out = std::move(parser.response);
    beast::error_code ignored;
    // Read before the close below, after which the socket has no local endpoint.
    out.local_port = stream->socket().local_endpoint(ignored).port();
    // False also for a body delimited by the end of the connection, where no further reply can
    // follow.
    if (!parser.keep_alive()) {
      close();
    }
    return out;
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

HttpClient::~HttpClient() {
  impl_->close();
}

std::string HttpClient::authority() const {
  return impl_->host + ":" + std::to_string(impl_->port);
}

void HttpClient::close() {
  impl_->close();
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  // Version 11 splits into 1 and 1 for "HTTP/1.1", version 10 into 1 and 0.
  std::string bytes = request.method + " " + request.target + " HTTP/" +
                      std::to_string(request.version / 10) + "." +
                      std::to_string(request.version % 10) + "\r\n";
  if (request.add_host && !has(request.headers, "Host")) {
    bytes += "Host: " + authority() + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    bytes.append(name).append(": ").append(value).append("\r\n");
  }
  // An empty POST still gets "Content-Length: 0", while a GET without a body gets no such header.
  const bool usually_has_body =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.add_content_length && !has(request.headers, "Content-Length") &&
      (!request.body.empty() || usually_has_body)) {
    bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  bytes += "\r\n" + request.body;

  const bool head = request.method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    // Has to be taken before open(), which sets the stream in either case.
    const bool reused = impl_->stream.has_value();
    if (!reused) {
      impl_->open();
    }
    bool dropped = false;
    std::string error;
    if (auto response = impl_->exchange(bytes, head, dropped, error)) {
      return std::move(*response);
    }
    // Also discards a connection whose late reply bytes could be mistaken for the answer to the
    // next request.
    impl_->close();
    // A server may close an idle connection just as the next request goes out, so that case alone
    // earns a second attempt. That attempt uses a new connection, and its failure throws.
    if (!(reused && dropped && attempt == 0)) {
      throw std::runtime_error(request.method + " " + request.target + " to " + authority() + ": " +
                               error);
    }
  }
}

HttpResponse HttpClient::get(std::string_view target, Headers headers) {
  return send(
      HttpRequest{.method = "GET", .target = std::string(target), .headers = std::move(headers)});
}

HttpResponse HttpClient::post_form(std::string_view target, const FormFields& fields,
                                   Headers headers) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return send(HttpRequest{.method = "POST",
                          .target = std::string(target),
                          .headers = std::move(headers),
                          .body = form_urlencode(fields)});
}

HttpResponse HttpClient::post_multipart(std::string_view target, const MultipartBody& body,
                                        Headers headers) {
  headers.emplace_back("Content-Type", body.content_type());
  return send(HttpRequest{.method = "POST",
                          .target = std::string(target),
                          .headers = std::move(headers),
                          .body = body.body()});
}

}  // namespace lumivar::test
