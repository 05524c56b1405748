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

// Request bodies of routes that do not say otherwise are refused beyond this size.
inline constexpr std::uint64_t kDefaultBodyLimit = 1u << 20;

// How a route wants its requests run; every member may be left to its default.
struct RouteOptions {
  // Where the handler runs. Default: Room::read for GET, HEAD and routes of every method,
  // Room::write for the methods that change state.
  std::optional<Room> room{};
  // Whether the route answers in the JSON envelope {"success":..,"message":..}, in which its
  // refusals (busy, body too large) are then written too. Default: patterns under "/api/".
  std::optional<bool> envelope{};
  // The largest request body the route takes.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Bodies beyond kInMemoryBody go to a temporary file instead of memory (uploads).
  bool spill_body = false;
};

// RouteOptions with every default filled in.
struct RouteSettings {
  Room room = Room::io;
  bool envelope = false;
  std::uint64_t body_limit = kDefaultBodyLimit;
  bool spill_body = false;
};

// Bodies up to this size are held in memory, also on routes that spill larger ones.
inline constexpr std::uint64_t kInMemoryBody = 1u << 20;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `pattern` ("/api/v1/views", "/ws/{id}", "/view/*"). A method of
  // std::nullopt takes every method. Patterns are registered once, before serving.
  void add(std::optional<http::verb> method, std::string_view pattern, Handler handler,
           const RouteOptions& options = {});

  // The number of a registered route: its place in patterns().
  static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

  struct Match {
    const Handler* handler = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::size_t route = kNoRoute;  // the matched route's number
    const RouteSettings* settings = nullptr;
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
