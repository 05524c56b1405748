// Serves the embedded page tree at the root of the local server ("/*").
#include "ui/page_server.h"

#include <string>

#include "server/content_type.h"
#include "server/path_clean.h"

namespace lumivar::ui {

namespace http = server::http;
using server::clean_path;
using server::detect_content_type;
using server::page_type_by_extension;
using server::parse_range;
using server::RangeRequest;
using server::Reply;
using server::Request;

// Answers page requests from bytes held in memory. PageServer::serve turns the request path into
// an entry of the tree, picks a content type and passes the bytes to serve_bytes_with_ranges,
// which replies with the whole body, one range of it or a range error. A path that cannot be
// served is answered and left early, before any type or range header is set. The only state that
// changes between requests is the map of detected types, which a mutex guards.
void serve_bytes_with_ranges(const Request& request, Reply& reply, std::string_view bytes) {
  reply.headers.set(http::field::accept_ranges, "bytes");
  auto range = parse_range(request.header("Range"), bytes.size());
  switch (range.kind) {
    case RangeRequest::Kind::whole:
      reply.body = bytes;
      return;
    case RangeRequest::Kind::unsatisfiable:
      reply.headers.set(http::field::content_range, "bytes */" + std::to_string(bytes.size()));
      reply.set_text(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
      return;
    case RangeRequest::Kind::single:
      reply.status = http::status::partial_content;
      // Content-Range names the last byte inclusively, hence the minus one: start 0 and length 100
      // of 1000 bytes give "bytes 0-99/1000".
      reply.headers.set(http::field::content_range,
                        "bytes " + std::to_string(range.range.start) + "-" +
                            std::to_string(range.range.start + range.range.length - 1) + "/" +
                            std::to_string(bytes.size()));
      reply.body = bytes.substr(range.range.start, range.range.length);
      return;
  }
}

std::string_view PageServer::content_type_for(std::string_view name, std::string_view bytes) {
  if (auto t = page_type_by_extension(name)) {
    return *t;
  }
  std::lock_guard lock(types_mutex_);
  if (auto it = remembered_types_.find(name); it != remembered_types_.end()) {
    // The view stays valid after the lock is released: entries are never erased or changed, and a
    // map does not move its nodes.
    return it->second;
  }
  std::string_view detected = detect_content_type(bytes);
  if (detected.empty()) {
    detected = "application/octet-stream";
  }
  remembered_types_.emplace(std::string(name), std::string(detected));
  return detected;
}

void PageServer::serve(const Request& request, Reply& reply) {
  if (tree_.lookup("index.html").kind != ui::EntryKind::file) {
    reply.set_text(http::status::internal_server_error,
                   "no index.html could be found in the assets\n");
    return;
  }
  const std::string& url_path = request.path;
  // Read from the raw path, so the answer does not depend on what cleaning does to the end of it.
  bool trailing_slash = !url_path.empty() && url_path.back() == '/';
  std::string name = clean_path(url_path).substr(1);  // relative; "" is the top

  ui::Entry entry = tree_.lookup(name);
  if (entry.kind == ui::EntryKind::missing) {
    reply.status = http::status::not_found;
    reply.body = std::string();
    return;
  }
  if (entry.kind == ui::EntryKind::directory) {
    if (!trailing_slash) {
      reply.set_text(http::status::internal_server_error,
                     "a directory has been requested without a trailing slash, please add a "
                     "trailing slash to your request\n");
      return;
    }
    // The top has an empty name; joining it like the others would give "/index.html", which no
    // relative path in the tree matches.
    name = name.empty() ? "index.html" : name + "/index.html";
    entry = tree_.lookup(name);
    if (entry.kind != ui::EntryKind::file) {
      reply.status = http::status::not_found;
      reply.body = std::string();
      return;
    }
  } else if (trailing_slash) {
    reply.set_text(http::status::internal_server_error,
                   "a file has been requested with a trailing slash, please remove the trailing "
                   "slash from your request\n");
    return;
  }
  // A content type that is already in the reply is kept.
  if (reply.headers.find(http::field::content_type) == reply.headers.end()) {
    reply.headers.set(http::field::content_type, content_type_for(name, entry.bytes));
  }
  serve_bytes_with_ranges(request, reply, entry.bytes);
}

}  // namespace lumivar::ui
