// Page requests of shell windows, answered by the local server's page-file rules.
#include "shell/page_source.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "server/form.h"
#include "server/http.h"

namespace lumivar::shell {
namespace {

namespace http = server::http;

// The text moves into `owned`, and `uses_owned` makes body() read it instead of `bytes`. The
// reason is the standard phrase for the status: 400 gives "Bad Request".
PageReply failure(http::status status, std::string text) {
  PageReply reply;
  reply.status = static_cast<int>(status);
  reply.reason = std::string(http::obsolete_reason(status));
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.owned = std::move(text);
  reply.uses_owned = true;
  return reply;
}

}  // namespace

std::string PageReply::content_type() const {
  // Header names compare without regard to case, so "content-type" matches too. The first match
  // wins; without one the result is empty.
  for (const auto& [name, value] : headers) {
    if (boost::beast::iequals(name, "Content-Type")) {
      return value;
    }
  }
  return {};
}

PageReply PageSource::serve(const PageRequest& page_request) const {
  server::Request request;
  request.method_text = page_request.method;
  request.method = http::string_to_verb(page_request.method);
  // The handler gets the decoded path, while `raw_path` and `target` keep it as sent: "/a%20b"
  // arrives as "/a b" beside the original.
  auto path = server::percent_decode(page_request.path, false);
  if (!path || path->empty() || path->front() != '/') {
    return failure(http::status::bad_request, "invalid URL path\n");
  }
  request.path = std::move(*path);
  request.raw_path = page_request.path;
  request.target = page_request.path;
  for (const auto& [name, value] : page_request.headers) {
    request.headers.insert(name, value);
  }
  request.remote_is_loopback = true;

  server::Reply reply;
  handler_(request, reply);

  PageReply out;
  out.status = static_cast<int>(reply.status);
  out.reason = std::string(http::obsolete_reason(reply.status));
  // Names and values are copied because `reply` is local and its fields end with this call.
  for (const auto& field : reply.headers) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (const auto* text = std::get_if<std::string>(&reply.body)) {
    out.owned = *text;
    out.uses_owned = true;
  } else if (const auto* bytes = std::get_if<std::string_view>(&reply.body)) {
    // Only the view is passed on, without a copy, so what it points to must outlive the reply.
    out.bytes = *bytes;
  } else {
    // The page tree lives in memory; a file body would be a fault of the handler.
    return failure(http::status::internal_server_error, "a page came as a file\n");
  }
  return out;
}

}  // namespace lumivar::shell
