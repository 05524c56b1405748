// The formatting rule of one data point, derived from a view's description.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace lumivar::library {

// One raw value and the description shown for it ("enum" rules).
struct Value {
  std::string value;
  std::string desc;
  friend bool operator==(const Value&, const Value&) = default;
};

// Held in memory only; never written to a file or a reply.
struct DataRule {
  std::string Key;
  std::string Name;
  std::string RuleName;
  std::string Suffix;
  std::string DecimalName;
  std::string Rule;  // "enum", "number", "boo"; anything else means no formatting
  std::int64_t Decimal = 0;
  std::vector<Value> Values;
  friend bool operator==(const DataRule&, const DataRule&) = default;
};

// A view's rules, shared by every reader of the same description.
using SharedDataRules = std::shared_ptr<const std::vector<DataRule>>;

// The rules that apply to a device's messages (the bound view's, else the default view's).
using DataRulesSource = std::function<Result<SharedDataRules>(std::string_view device_id)>;

}  // namespace lumivar::library
