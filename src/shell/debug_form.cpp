// The generic debug form of event data (Go's "%+v" for values decoded from JSON).
#include "shell/debug_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

namespace lumivar::shell {
namespace {

void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // JSON numbers decode to float64 on the page side's peer; print them the same way.
      out += go_float(value.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) {
          out += ' ';
        }
        first = false;
        append(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Printed maps are sorted by key whatever order the value keeps.
      std::map<std::string_view, const Json*> sorted;
      for (const auto& [key, item] : value.items()) {
        sorted[key] = &item;
      }
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : sorted) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out += key;
        out += ':';
        append(out, *item);
      }
      out += ']';
      return;
    }
    case Json::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

std::string go_float(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // Go prints the shortest digits that read back to the same value, in exponent form when the
  // decimal exponent is below -4 or at least 6, otherwise as a plain decimal.
  std::array<char, 64> buffer{};
  auto scientific_end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific)
                            .ptr;
  std::string scientific(buffer.data(), scientific_end);
  auto e = scientific.find('e');
  int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) {
    return scientific;
  }
  auto fixed_end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
          .ptr;
  return std::string(buffer.data(), fixed_end);
}

std::string debug_form(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace lumivar::shell
