// The compact JSON writer used for every reply and every message the program writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::json {

// Values keep their member order: records are built in declaration order, maps sorted by name.
using Value = nlohmann::ordered_json;

// Writes `value` compactly: members in the value's order; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by U+FFFD;
// floating-point numbers in their shortest round-trip form (exponent form below 1e-6 and from
// 1e21 on). Fails for NaN and infinities.
Result<std::string> write(const Value& value);

// A double as `write` writes it: "1", "0.1", "-0", "1e+21", "1e-7". Non-finite values, which
// `write` refuses, give "NaN", "+Inf" and "-Inf".
std::string format_double(double number);

// `text` as a JSON string literal, quotes included, escaped as `write` escapes strings.
std::string quote(std::string_view text);

}  // namespace lumivar::json
