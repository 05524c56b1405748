// Named events between the program and its pages ("reload-window", "refresh-view-list", ...).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivar {

// Delivers named events to the program's listeners and to every window. The backend mode has
// no windows; it uses a bus that drops everything.
class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void Emit(std::string_view name, const nlohmann::ordered_json& data) = 0;
};

class NullEventBus final : public EventBus {
 public:
  void Emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace lumivar
