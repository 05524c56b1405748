// The compact JSON writer: the byte layout follows Go's encoding/json, which the pages and
// devices on the other side were built against.
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "json/utf8.h"

namespace lumivar::json {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Bytes that need no change are not copied one by one: `pos` runs ahead while `clean_from` marks
// where the uncopied run began, and the run is appended in one piece when an escape, a replacement
// or the end of the text comes up.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t clean_from = 0;  // start of the run that is copied unchanged
  // Copies up to but not including `pos`, so it has to run before `pos` moves past the byte being
  // replaced. An empty run appends nothing.
  auto flush = [&] { out.append(text.substr(clean_from, pos - clean_from)); };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // "<", ">" and "&" are escaped so that a reply can never close a script element or
      // start markup when some page embeds it.
      if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
          byte != '&') {
        ++pos;
        continue;
      }
      flush();
      switch (byte) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(byte));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHexDigits[byte >> 4]);
          out.push_back(kHexDigits[byte & 0xF]);
          break;
      }
      clean_from = ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      flush();
      out += "\xEF\xBF\xBD";
      clean_from = ++pos;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source although JSON allows them raw.
    if (length == 3 && byte == 0xE2 && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xA8) {
      // Clearing the low bit in the test matches both E2 80 A8 (U+2028) and E2 80 A9 (U+2029). The
      // length of 3 checked first guarantees that the two later bytes exist.
      flush();
      out += static_cast<unsigned char>(text[pos + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      clean_from = pos += 3;
      continue;
    }
    pos += length;
  }
  // The run after the last escape is still uncopied; for text without special bytes it is the
  // whole text.
  flush();
  out.push_back('"');
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
  // characters, so the conversion always fits and its error code needs no look.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// Appends to a string owned by the caller, which must outlive the writer. `value` and the two
// container methods call each other, so stack use grows with the nesting of the value. The first
// error ends the walk and leaves a partial text in the string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return {};
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case Value::value_t::number_integer:
        append_integer(out_, v.get<std::int64_t>());
        return {};
      case Value::value_t::number_unsigned:
        append_integer(out_, v.get<std::uint64_t>());
        return {};
      case Value::value_t::number_float: {
        const double number = v.get<double>();
        // JSON has no spelling for NaN or the infinities, so their text from `format_double` goes
        // into the error message only.
        if (!std::isfinite(number)) {
          return make_error("json: unsupported value: " + format_double(number));
        }
        out_ += format_double(number);
        return {};
      }
      case Value::value_t::string:
        append_quoted(out_, v.get_ref<const Value::string_t&>());
        return {};
      case Value::value_t::array:
        return array(v);
      case Value::value_t::object:
        return object(v);
      case Value::value_t::binary:
        return make_error("json: unsupported type: binary value");
      case Value::value_t::discarded:
        break;
    }
    return make_error("json: unsupported type: discarded value");
  }

 private:
  Status array(const Value& v) {
    out_.push_back('[');
    bool first = true;
    for (const Value& element : v) {
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      if (Status status = value(element); !status) {
        return status;
      }
    }
    out_.push_back(']');
    return {};
  }

  Status object(const Value& v) {
    out_.push_back('{');
    bool first = true;
    // Members come out in stored order, and repeated names are not looked for here.
    for (const auto& [name, member] : v.get_ref<const Value::object_t&>()) {
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      append_quoted(out_, name);
      out_.push_back(':');
      if (Status status = value(member); !status) {
        return status;
      }
    }
    out_.push_back('}');
    return {};
  }

  std::string& out_;
};

}  // namespace

std::string format_double(double number) {
  if (std::isnan(number)) {
    return "NaN";
  }
  if (std::isinf(number)) {
    return number > 0 ? "+Inf" : "-Inf";
  }
  if (number == 0) {
    return std::signbit(number) ? "-0" : "0";
  }
  // The shortest digits that read back as the same double come from the scientific form; the
  // fixed form of to_chars would print the exact binary value instead (1.2345678901234568e20
  // as 123456789012345683968, where Go writes 123456789012345680000).
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const double magnitude = std::fabs(number);
  // From 1e-6 up to but not including 1e21 the number is written without an exponent; outside that
  // range the scientific form stays.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // A two-digit negative exponent loses its leading zero ("1e-07" becomes "1e-7"), as in Go.
    const std::size_t n = scientific.size();
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' &&
        scientific[n - 2] == '0') {
      scientific.erase(n - 2, 1);
    }
    return scientific;
  }
  const std::size_t e = scientific.find('e');
  // The scientific form always has an exponent, and `stoi` takes its sign and leading zero:
  // "1.5e-03" gives -3.
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] >= '0' && scientific[i] <= '9') {
      digits.push_back(scientific[i]);
    }
  }
  std::string out = number < 0 ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    // For 1.5e-03 the digits are "15" and two zeros go in front, which gives 0.0015.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  // 1e+02 has one digit for three integer places, so two zeros are added: 100, without a fraction,
  // which the strict reader reads back as an integer. 1.2345e+02 is split after three digits into
  // 123.45.
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
  } else {
    out += digits.substr(0, integer_digits);
    out += '.';
    out += digits.substr(integer_digits);
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

Result<std::string> write(const Value& value) {
  std::string out;
  Writer writer(out);
  // On failure the text written so far is dropped with `out`, and the caller gets only the error.
  if (Status status = writer.value(value); !status) {
    return make_error(status.error());
  }
  return out;
}

}  // namespace lumivar::json
