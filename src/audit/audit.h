// What the subsystems hand to the audit trail: one security event (who did what, with which
// outcome) and the small interface that takes it. Header only, so that every subsystem, the
// server's own middleware included, can record without linking the trail.
#pragma once

#include <string>
#include <string_view>

#include "json/writer.h"
#include "server/http.h"

namespace lumivar::audit {

// The kinds of events, as the trail names them: logins and lock-outs; changes to users, views
// and bindings; requests refused by the site rules and caps; the devices and the program
// itself; and the trail's own losses.
enum class Category { access, config, request, device, audit };

enum class Outcome { success, failure };

std::string_view category_name(Category category);
std::string_view outcome_name(Outcome outcome);

// Where a request came from: the client's address and port, and its Origin header when sent.
struct Source {
  std::string address;
  std::string origin;
};

struct Event {
  Category category = Category::request;
  std::string type;
  Outcome result = Outcome::success;
  Source source;
  // What the event concerns (a device, a user name, a view id...), never a secret.
  json::Value subject = json::Value::object();
};

// Takes events. Never waits and never fails: an event that cannot be kept is counted as lost,
// and the loss becomes an event of its own.
class Audit {
 public:
  virtual ~Audit() = default;
  virtual void record(Event event) = 0;
};

// Keeps nothing: for tests and tools that run the subsystems without a trail.
class NoAudit final : public Audit {
 public:
  void record(Event) override {}
};

inline std::string_view category_name(Category category) {
  switch (category) {
    case Category::access:
      return "access";
    case Category::config:
      return "config";
    case Category::request:
      return "request";
    case Category::device:
      return "device";
    case Category::audit:
      return "audit";
  }
  return "request";
}

inline std::string_view outcome_name(Outcome outcome) {
  return outcome == Outcome::success ? "success" : "failure";
}

inline Outcome outcome_of(bool succeeded) {
  return succeeded ? Outcome::success : Outcome::failure;
}

// The source of a request.
inline Source source_of(const server::Request& request) {
  return Source{request.remote, std::string(request.header("Origin"))};
}

// An event of a request: its source, the category, type and outcome, and the subject.
inline Event request_event(const server::Request& request, Category category, std::string_view type,
                           Outcome result, json::Value subject = json::Value::object()) {
  return Event{.category = category,
               .type = std::string(type),
               .result = result,
               .source = source_of(request),
               .subject = std::move(subject)};
}

// The outcome a reply tells: a failure status, or an envelope with "success" false, is a failure.
inline Outcome outcome_of_reply(const server::Reply& reply) {
  if (static_cast<unsigned>(reply.status) >= 400) {
    return Outcome::failure;
  }
  const auto* body = std::get_if<std::string>(&reply.body);
  if (body == nullptr) {
    return Outcome::success;
  }
  auto envelope = json::Value::parse(*body, nullptr, false);
  if (envelope.is_object() && envelope.contains("success") && envelope["success"].is_boolean()) {
    return outcome_of(envelope["success"].get<bool>());
  }
  return Outcome::success;
}

// A route handler that records an event of `type` after `handler` has answered: its outcome from
// the reply, its subject from `subject` (which reads the request), and, on failure, the reply's
// message as "error".
template <typename Subject>
server::Handler recorded(Audit& audit, Category category, std::string_view type,
                         server::Handler handler, Subject subject) {
  return [&audit, category, type = std::string(type), handler = std::move(handler),
          subject = std::move(subject)](server::Request& request, server::Reply& reply) {
    handler(request, reply);
    const Outcome result = outcome_of_reply(reply);
    json::Value about = subject(request);
    if (result == Outcome::failure) {
      if (const auto* body = std::get_if<std::string>(&reply.body)) {
        auto envelope = json::Value::parse(*body, nullptr, false);
        if (envelope.is_object() && envelope.contains("message")) {
          about["error"] = envelope["message"];
        }
      }
    }
    audit.record(request_event(request, category, type, result, std::move(about)));
  };
}

}  // namespace lumivar::audit
