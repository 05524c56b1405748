// The shell's own page origin and the translation of its windows' page requests into the local
// server's page-file rules, so both serve the embedded tree alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::server {
class Request;
class Reply;
}  // namespace lumivar::server

namespace lumivar::shell {

// The custom scheme and host the windows load their pages from. The local server admits this
// origin with credentials, so the pages may call it.
inline constexpr std::string_view kPageScheme = "lumivar";
inline constexpr std::string_view kPageHost = "lumivar";
inline constexpr std::string_view kPageOrigin = "lumivar://lumivar";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct PageRequest {
  std::string method = "GET";
  std::string path = "/";  // the URL path as sent, still percent-encoded
  Headers headers;
};

struct PageReply {
  int status = 200;
  std::string reason;
  Headers headers;
  // The body: bytes that outlive the reply (the embedded files) or text owned here.
  std::string_view bytes;
  std::string owned;
  bool uses_owned = false;

  std::string_view body() const { return uses_owned ? std::string_view(owned) : bytes; }
  std::string content_type() const;
};

using PageHandler = std::function<void(server::Request&, server::Reply&)>;

// Serves page requests through a handler of the local server (the page-file server).
class PageSource {
 public:
  explicit PageSource(PageHandler handler) : handler_(std::move(handler)) {}
  PageReply serve(const PageRequest& request) const;

 private:
  PageHandler handler_;
};

}  // namespace lumivar::shell
