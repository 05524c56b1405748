// The generic debug form in which the program prints event data it does not handle: the layout
// of Go's "%+v" for values decoded from JSON (map[k:v ...], [a b], <nil>, shortest floats).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumivar::shell {

using Json = nlohmann::ordered_json;

// Objects as map[key:value ...] with keys sorted bytewise, arrays as [a b], null as <nil>, text
// bare, numbers as floats in their shortest form (1, 1.5, 1e+06, 1e-05), booleans true/false.
std::string debug_form(const Json& value);

// One number as Go prints a float64 with %v.
std::string go_float(double value);

}  // namespace lumivar::shell
