// The request pipeline: outer middleware, the routes, and the inner middleware around them.
#include "server/pipeline.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "server/cors.h"

namespace lumivar::server {
namespace {

// Takes a request through the host, CORS, origin and method checks, then the route lookup and the
// handler; the first check that refuses writes its answer and ends the run. Two nested recover
// calls turn exceptions into a 500: the inner one surrounds the handler, so the steps after it
// still run, and the outer one covers the rest. Route numbers given by the router index the
// per-route flags and, through a slot table, the rows of counters, so the constructor builds all
// of these from the same pattern list before the first request.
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
    // Must come before the std::exception handler: an abort has to reach the caller, which then
    // closes the connection without an answer.
    throw;
  } catch (const std::exception& e) {
    report_failure(request, e.what());
    if (!asks_upgrade(request)) {
      reply.status = http::status::internal_server_error;
      // Other headers set so far, such as the no-cache ones, stay on the 500.
      reply.headers.erase(http::field::content_type);
      reply.body = std::string();
      // Without this the connection would still be handed over as an upgrade instead of getting
      // the 500.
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

// Gives each distinct pattern one row, so one registered for several methods shares its counts.
// Patterns "/a", "/b", "/a" give the names none, "/a", "/b" and the slots 1, 2, 1. Calling it
// again starts from new, zeroed counters.
void RequestCounts::set_routes(const std::vector<std::string>& patterns) {
  names_.assign(1, std::string(kNoRoute));
  slot_of_.clear();
  for (const std::string& pattern : patterns) {
    // The search skips the first name, so a pattern spelled "none" would still get a row of its
    // own.
    auto found = std::find(names_.begin() + 1, names_.end(), pattern);
    // For a new pattern this is the current size, the very place push_back fills next. It is
    // computed first because push_back may invalidate the iterator.
    slot_of_.push_back(static_cast<std::size_t>(found - names_.begin()));
    if (found == names_.end()) {
      names_.push_back(pattern);
    }
  }
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(names_.size() * kStatuses);
}

void RequestCounts::count(std::size_t route, unsigned status) {
  if (!counts_ || status < kFirstStatus || status >= kFirstStatus + kStatuses) {
    return;
  }
  // kNoRoute is the largest size_t, so it fails the comparison and lands in row 0. Status 404 in
  // slot 1 is counter 1 * 500 + 304 = 804.
  const std::size_t slot = route < slot_of_.size() ? slot_of_[route] : 0;
  counts_[slot * kStatuses + (status - kFirstStatus)].fetch_add(1, std::memory_order_relaxed);
}

std::vector<RequestCounts::Entry> RequestCounts::snapshot() const {
  std::vector<Entry> out;
  if (!counts_) {
    return out;
  }
  for (std::size_t slot = 0; slot < names_.size(); ++slot) {
    for (unsigned i = 0; i < kStatuses; ++i) {
      const std::uint64_t n = counts_[slot * kStatuses + i].load(std::memory_order_relaxed);
      if (n > 0) {
        out.push_back(Entry{names_[slot], kFirstStatus + i, n});
      }
    }
  }
  return out;
}

Pipeline::Pipeline(Router routes, bool verbose, std::shared_ptr<RequestCounts> counts,
                   SiteRules rules)
    : routes_(std::move(routes)),
      verbose_(verbose),
      counts_(std::move(counts)),
      rules_(std::move(rules)) {
  // The tables are built from the member routes_, since the parameter has been moved from.
  if (counts_) {
    counts_->set_routes(routes_.patterns());
  }
  // One flag per registration, in pattern order, so that a match's route number indexes both
  // vectors directly.
  for (const std::string& pattern : routes_.patterns()) {
    const auto& gets = rules_.state_changing_gets;
    state_changing_.push_back(std::find(gets.begin(), gets.end(), pattern) != gets.end());
    outside_content_.push_back(!rules_.outside_content.empty() &&
                               pattern == rules_.outside_content);
  }
}

// Counting comes after the recovery, so a failed handler is counted with its 500; an AbortReply
// passes through and is not counted.
void Pipeline::handle(Request& request, Reply& reply) const {
  // Stays kNoRoute until a route has passed its last check, so every refusal below is counted
  // under "none".
  std::size_t route = Router::kNoRoute;
  recover(request, reply, [&] {
    if (verbose_) {
      ++reply.log_lines;
    }
    if (!rules_.hosts.allows(request.header("Host"))) {
      reply.set_text(http::status::misdirected_request,
                     "421 Misdirected Request: the Host header does not name this machine\n");
      record_refusal(request, "foreign_host");
      return;
    }
    if (apply_cors(request, reply)) {
      return;
    }
    if (changes_state(request.method) && !origin_may_act(request)) {
      reply.set_text(http::status::forbidden, "403 Forbidden: cross-origin request refused\n");
      record_refusal(request, "foreign_origin");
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
    // This check needs the matched route's number, so it can only run after the lookup, yet it
    // must precede the handler, which would change the state.
    if (state_changing_[match.route] && request.method == http::verb::get &&
        cross_site_refused(request)) {
      reply.set_text(http::status::forbidden, "403 Forbidden: cross-site request refused\n");
      record_refusal(request, "cross_site_get");
      return;
    }
    // Only params are moved out of the match; its handler points into the router's tree and stays
    // valid.
    request.params = std::move(match.params);
    route = match.route;
    run_route(*match.handler, request, reply);
    // Failures of the handler end inside run_route, so a 500 from this route carries the policy
    // too.
    if (outside_content_[route]) {
      reply.headers.set("Content-Security-Policy", view_content_policy(request.header("Host")));
      // Their own pages have an opaque origin; the files are no secret (no credentials).
      if (reply.headers.find(http::field::access_control_allow_origin) == reply.headers.end()) {
        reply.headers.set(http::field::access_control_allow_origin, "*");
      }
    }
  });
  // An upgraded reply is counted as 101 because its status field is not what the client is sent.
  if (counts_) {
    counts_->count(route, reply.upgrade ? 101 : static_cast<unsigned>(reply.status));
  }
}

// Repeats the lookup that handle does later, because the caller needs the body limit and room
// before the pipeline runs. Returns a copy, with the defaults when nothing matches.
RouteSettings Pipeline::settings_for(const Request& request) const {
  Router::Match match = routes_.match(request.method, request.path);
  return match.settings != nullptr ? *match.settings : RouteSettings{};
}

void Pipeline::record_refusal(const Request& request, std::string_view kind) const {
  // Calling an empty std::function would throw.
  if (rules_.on_refused) {
    rules_.on_refused(request, kind);
  }
}

void Pipeline::run_route(const Handler& handler, Request& request, Reply& reply) const {
  recover(request, reply, [&] {
    // With the conditional headers gone, a handler sees no validators and has nothing to base a
    // 304 on.
    for (auto f :
         {http::field::etag, http::field::if_modified_since, http::field::if_match,
          http::field::if_none_match, http::field::if_range, http::field::if_unmodified_since}) {
      request.headers.erase(f);
    }
    // Set before the handler runs, so that the handler can replace these headers.
    set_no_cache(reply);
    // Raised first, so a failing handler is still logged. A verbose pipeline reaches two lines for
    // a routed request and one for a request refused earlier.
    ++reply.log_lines;
    handler(request, reply);
  });
}

}  // namespace lumivar::server
