// Path routing: fixed segments beat parameters, parameters beat the catch-all.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace lumivar::server {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `pattern` ("/api/v1/views", "/ws/{id}", "/view/*"). A method of
  // std::nullopt takes every method. Patterns are registered once, before serving.
  void add(std::optional<http::verb> method, std::string_view pattern, Handler handler);

  // The number of a registered route: its place in patterns().
  static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

  struct Match {
    const Handler* handler = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::size_t route = kNoRoute;  // the matched route's number
  };

  // Finds the route for `path` (decoded, starting with "/"). A route whose method does not
  // match is skipped as if absent, so the search goes on to parameters and the catch-all.
  Match match(http::verb method, std::string_view path) const;

  // The pattern of every registered route, in the order of registration (a pattern registered
  // for several methods appears once per registration).
  const std::vector<std::string>& patterns() const { return patterns_; }

  // The segment tree; opaque outside the router's source.
  struct Node;

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::string> patterns_;
};

}  // namespace lumivar::server
