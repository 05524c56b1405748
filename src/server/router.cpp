// Path routing over a segment tree, searched in precedence order with backtracking.
#include "server/router.h"

namespace lumivar::server {

// Stores routes in a tree with one level per path segment: add walks or creates nodes along a
// pattern, and match searches the same tree for a path. At each node the search tries the fixed
// child, then the parameter child, then the catch-all, and falls back to the next choice when a
// branch finds no route for the method. Matches point at handlers and settings held in the tree,
// so they last only while it stays alive and unchanged.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;

  struct Route {
    std::optional<http::verb> method;
    Handler handler;
    std::size_t number = 0;  // place in Router::patterns()
    std::shared_ptr<const RouteSettings> settings;
  };
  std::vector<Route> routes;     // routes ending at this node
  std::vector<Route> catch_all;  // routes "<this node>/*"
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/a/" -> {"a",""}; "/" -> {""}.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The first registered route that fits wins, so one for every method hides those registered after
// it on the same node.
const Router::Node::Route* pick(const std::vector<Router::Node::Route>& routes, http::verb method) {
  for (const auto& r : routes) {
    if (!r.method || *r.method == method) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here because destroying the unique_ptr needs the complete Node.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

RouteSettings settle(std::optional<http::verb> method, std::string_view pattern,
                     const RouteOptions& options) {
  // A route for every method counts as reading. A POST to "/api/x" without options gets
  // Room::write and the envelope.
  const bool reads = !method || *method == http::verb::get || *method == http::verb::head;
  return RouteSettings{
      .room = options.room.value_or(reads ? Room::read : Room::write),
      .envelope = options.envelope.value_or(pattern.starts_with("/api/")),
      .body_limit = options.body_limit,
      .spill_body = options.spill_body,
  };
}

}  // namespace

void Router::add(std::optional<http::verb> method, std::string_view pattern, Handler handler,
                 const RouteOptions& options) {
  auto settings = std::make_shared<const RouteSettings>(settle(method, pattern, options));
  // Taken before the pattern is appended, so it is that pattern's index.
  const std::size_t number = patterns_.size();
  patterns_.emplace_back(pattern);
  auto segments = split_segments(pattern);
  Node* node = root_.get();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    // Only a final "*" is a catch-all; elsewhere it is a literal segment.
    if (seg == "*" && i + 1 == segments.size()) {
      node->catch_all.push_back({method, std::move(handler), number, std::move(settings)});
      return;
    }
    // "{}" is too short to hold a name and is treated as a literal.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      // Patterns sharing this position share the node, and the first one names the parameter:
      // after "/a/{id}", the value in "/a/{name}/x" is stored as "id".
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1, seg.size() - 2));
      }
      node = node->param.get();
      continue;
    }
    auto it = node->fixed.find(seg);
    if (it == node->fixed.end()) {
      it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  node->routes.push_back({method, std::move(handler), number, std::move(settings)});
}

namespace {

bool search(const Router::Node& node, const std::vector<std::string_view>& segs, std::size_t i,
            http::verb method, Router::Match& out, std::string_view full_path, std::size_t offset) {
  if (i == segs.size()) {
    if (const auto* route = pick(node.routes, method)) {
      out.handler = &route->handler;
      out.route = route->number;
      out.settings = route->settings.get();
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  std::size_t next_offset = offset + seg.size() + 1;
  if (auto it = node.fixed.find(seg); it != node.fixed.end()) {
    if (search(*it->second, segs, i + 1, method, out, full_path, next_offset)) {
      return true;
    }
  }
  // An empty segment is no parameter value: "/ws/" does not match "/ws/{id}".
  if (node.param && !seg.empty()) {
    if (search(*node.param, segs, i + 1, method, out, full_path, next_offset)) {
      // Stored only once the rest has matched, so abandoned branches leave no parameters behind.
      out.params.emplace(node.param_name, std::string(seg));
      return true;
    }
  }
  if (const auto* route = pick(node.catch_all, method)) {
    out.handler = &route->handler;
    out.route = route->number;
    out.settings = route->settings.get();
    out.params.emplace("*", std::string(full_path.substr(std::min(offset, full_path.size()))));
    return true;
  }
  return false;
}

}  // namespace

Router::Match Router::match(http::verb method, std::string_view path) const {
  Match m;
  // A target such as "*" is not rooted and matches no route, not even a catch-all.
  if (path.empty() || path.front() != '/') {
    return m;
  }
  auto segs = split_segments(path);
  // offset of the first segment's start in `path` is 1 (after the leading slash).
  search(*root_, segs, 0, method, m, path, 1);
  return m;
}

}  // namespace lumivar::server
