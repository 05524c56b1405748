// The request pipeline: outer middleware, the routes, and the inner middleware around them.
#include "server/pipeline.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "server/cors.h"

namespace lumivar::server {
namespace {

constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool changes_state(http::verb m) {
  return m == http::verb::post || m == http::verb::put || m == http::verb::delete_ ||
         m == http::verb::patch;
}

bool asks_upgrade(const Request& request) {
  auto it = request.headers.find(http::field::connection);
  return it != request.headers.end() && it->value() == "Upgrade";
}

// Writes the failure and the current call stack to standard error.
void report_failure(const Request& request, std::string_view what) {
  std::string head = "http: panic serving " + request.remote + ": " + std::string(what) + "\n";
  std::fwrite(head.data(), 1, head.size(), stderr);
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  ::backtrace_symbols_fd(frames.data(), n, STDERR_FILENO);
  std::fflush(stderr);
}

// Recovery: the reply becomes a bare 500 unless the request asked for an upgrade.
template <typename F>
void recover(Request& request, Reply& reply, F&& step) {
  try {
    step();
  } catch (const AbortReply&) {
    throw;
  } catch (const std::exception& e) {
    report_failure(request, e.what());
    if (!asks_upgrade(request)) {
      reply.status = http::status::internal_server_error;
      reply.headers.erase(http::field::content_type);
      reply.body = std::string();
      reply.upgrade = nullptr;
    }
  } catch (...) {
    report_failure(request, "unknown failure");
    if (!asks_upgrade(request)) {
      reply.status = http::status::internal_server_error;
      reply.headers.erase(http::field::content_type);
      reply.body = std::string();
      reply.upgrade = nullptr;
    }
  }
}

}  // namespace

void set_no_cache(Reply& reply) {
  reply.headers.set(http::field::cache_control,
                    "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  reply.headers.set(http::field::pragma, "no-cache");
  reply.headers.set("X-Accel-Expires", "0");
  reply.headers.set(http::field::expires, "Thu, 01 Jan 1970 00:00:00 GMT");
}

bool is_standard_method(std::string_view method) {
  for (auto m : kStandardMethods) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

Pipeline::Pipeline(Router routes, bool verbose) : routes_(std::move(routes)), verbose_(verbose) {}

void Pipeline::handle(Request& request, Reply& reply) const {
  recover(request, reply, [&] {
    if (verbose_) {
      ++reply.log_lines;
    }
    if (apply_cors(request, reply)) {
      return;
    }
    if (changes_state(request.method) && !origin_may_act(request)) {
      reply.set_text(http::status::forbidden, "403 Forbidden: cross-origin request refused\n");
      return;
    }
    if (!is_standard_method(request.method_text)) {
      reply.status = http::status::method_not_allowed;
      reply.body = std::string();
      return;
    }
    Router::Match match = routes_.match(request.method, request.path);
    if (match.handler == nullptr) {
      set_no_cache(reply);
      write_not_found(reply);
      return;
    }
    request.params = std::move(match.params);
    run_route(*match.handler, request, reply);
  });
}

void Pipeline::run_route(const Handler& handler, Request& request, Reply& reply) const {
  recover(request, reply, [&] {
    for (auto f : {http::field::etag, http::field::if_modified_since, http::field::if_match,
                   http::field::if_none_match, http::field::if_range,
                   http::field::if_unmodified_since}) {
      request.headers.erase(f);
    }
    set_no_cache(reply);
    ++reply.log_lines;
    handler(request, reply);
  });
}

}  // namespace lumivar::server
