// A blocking HTTP/1.1 client for tests: sends exactly the request it is given (any method word,
// headers in the given order) and returns the reply as received (status, every header in order
// with repeats kept, exact body bytes). Plus helpers to build form and multipart bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // sent as written, also non-standard words
  std::string target = "/";    // sent as written, no normalisation
  Headers headers{};           // sent in this order, names as written
  std::string body{};
  unsigned version = 11;  // 10 or 11
  // Puts "Host: <host>:<port>" first unless `headers` has a Host header.
  bool add_host = true;
  // Adds Content-Length for a body, or for POST, PUT and PATCH, unless `headers` has one.
  bool add_content_length = true;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  unsigned version = 0;
  Headers headers;  // as received
  std::string body;
  std::uint16_t local_port = 0;  // client-side port of the connection that carried the reply

  // Header lookups compare names without regard to case.
  std::optional<std::string> header(std::string_view name) const;  // the first one
  std::vector<std::string> header_values(std::string_view name) const;
  // All values of `name` split at commas and trimmed ("Vary: a, b" + "Vary: c" → a, b, c).
  std::vector<std::string> header_tokens(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// A multipart/form-data body.
class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary = "lumivar-test-boundary-9f3c1a");
  MultipartBody& add_field(std::string_view name, std::string_view value);
  MultipartBody& add_file(std::string_view name, std::string_view filename,
                          std::string_view content,
                          std::string_view content_type = "application/octet-stream");
  std::string content_type() const;  // with the boundary parameter
  std::string body() const;          // with the closing delimiter

 private:
  std::string boundary_;
  std::string parts_;
};

// application/x-www-form-urlencoded text of `fields`, in order.
std::string form_urlencode(const FormFields& fields);

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30'000};

  explicit HttpClient(std::string host = "127.0.0.1", std::uint16_t port = 8149);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads one reply. The connection is kept for the next request while
  // the server keeps it alive (requests on one client are thus served in order); a kept
  // connection that the server has closed meanwhile is replaced once. Throws
  // std::runtime_error when no reply arrives.
  HttpResponse send(const HttpRequest& request);
  HttpResponse get(std::string_view target, Headers headers = {});
  HttpResponse post_form(std::string_view target, const FormFields& fields, Headers headers = {});
  HttpResponse post_multipart(std::string_view target, const MultipartBody& body,
                              Headers headers = {});
  // Drops the kept connection; the next request opens a new one.
  void close();

  // "host:port", the value of the default Host header.
  std::string authority() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::test
