// Record binding: the parts of reading and writing that do not depend on the record type.
#include "json/binding.h"

#include <algorithm>

namespace lumivar::json {

namespace {

// Without a default case, the compiler can warn when a kind is not handled; the discarded kind
// leaves the switch for the last return.
std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::binary:
      return "binary";
    case Value::value_t::discarded:
      break;
  }
  return "discarded";
}

// "number 1.5" rather than just "number": the value tells why an integer was refused.
std::string describe(const Value& v) {
  std::string text(kind_name(v));
  if (v.is_number_float()) {
    text += ' ' + format_double(v.get<double>());
  }
  return text;
}

// For integer values only. Unsigned ones are read as such, because anything above 2^63 - 1 would
// come out negative through the signed type.
std::string number_text(const Value& v) {
  if (v.is_number_unsigned()) {
    return std::to_string(v.get<std::uint64_t>());
  }
  return std::to_string(v.get<std::int64_t>());
}

}  // namespace

// Joins the steps from the root to the current value as a JSON Pointer: the member "vnodes", the
// index 0 and the member "a/b" give "/vnodes/0/a~1b". An empty path gives an empty text.
std::string ReadContext::pointer() const {
  std::string result;
  for (const auto& step : path_) {
    result.push_back('/');
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      result += std::to_string(*index);
      continue;
    }
    for (const char c : std::get<std::string_view>(step)) {
      // Both escapes are made in one pass over the source characters, so the tilde of a fresh "~1"
      // is not escaped again.
      if (c == '~') {
        result += "~0";
      } else if (c == '/') {
        result += "~1";
      } else {
        result.push_back(c);
      }
    }
  }
  return result;
}

Error ReadContext::fail(std::string_view what) const {
  std::string text = "json: ";
  // At the root there is no position to name, so the message goes straight to the reason.
  if (!path_.empty()) {
    text += "at " + quote(pointer()) + ": ";
  }
  text += what;
  return make_error(std::move(text));
}

// A string at the root where a boolean belongs gives "json: expected boolean, encountered string".
Error ReadContext::mismatch(const Value& found, std::string_view expected) const {
  return fail("expected " + std::string(expected) + ", encountered " + describe(found));
}

namespace detail {

// Works in the widest type and leaves the narrower range to `min` and `max`. `max` must not be
// negative, since it is converted to unsigned for the comparison. Null reads as 0, and `out` is
// also 0 after a failure.
Status read_signed(const Value& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view type, ReadContext& context) {
  out = 0;
  if (in.is_null()) {
    return {};
  }
  // Must come before the is_number_integer test, which is true for unsigned values too; there 2^63
  // would be read as a negative number and could pass the range check.
  if (in.is_number_unsigned()) {
    const auto v = in.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      return context.fail("number " + number_text(in) + " out of range for " + std::string(type));
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (in.is_number_integer()) {
    const auto v = in.get<std::int64_t>();
    if (v < min || v > max) {
      return context.fail("number " + number_text(in) + " out of range for " + std::string(type));
    }
    out = v;
    return {};
  }
  // Floats end here even when whole: 2.0 is refused as a mismatch, not rounded.
  return context.mismatch(in, "integer (" + std::string(type) + ")");
}

// Takes no minimum, because a negative integer is refused outright: -1 is reported as out of
// range, but 1.5 as the wrong kind.
Status read_unsigned(const Value& in, std::uint64_t& out, std::uint64_t max, std::string_view type,
                     ReadContext& context) {
  out = 0;
  if (in.is_null()) {
    return {};
  }
  if (in.is_number_unsigned()) {
    const auto v = in.get<std::uint64_t>();
    if (v > max) {
      return context.fail("number " + number_text(in) + " out of range for " + std::string(type));
    }
    out = v;
    return {};
  }
  if (in.is_number_integer()) {
    // The parser keeps non-negative integers unsigned, so this one is below zero.
    return context.fail("number " + number_text(in) + " out of range for " + std::string(type));
  }
  return context.mismatch(in, "integer (" + std::string(type) + ")");
}

// Appends to the underlying sequence without looking for an equal name, so members keep the order
// of the calls and the caller must pass each name once. `object` must already be an object, or
// get_ref throws.
void append_member(Value& object, std::string_view name, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(std::string(name), std::move(value));
}

}  // namespace detail

// Rebuilds a value recursively in a uniform form, with integers as doubles and members sorted by
// name: {"b":1,"a":[2]} becomes {"a":[2.0],"b":1.0}. The input is left as it was.
Value generic(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      // A double holds integers exactly only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992.
      return Value(value.get<double>());
    case Value::value_t::array: {
      Value out = Value::array();
      auto& elements = out.get_ref<Value::array_t&>();
      elements.reserve(value.size());
      for (const Value& element : value) {
        elements.push_back(generic(element));
      }
      return out;
    }
    case Value::value_t::object: {
      // Sorting pointers leaves the const input in its own order and copies no member before its
      // converted form is built.
      std::vector<const Value::object_t::value_type*> order;
      order.reserve(value.size());
      for (const auto& entry : value.get_ref<const Value::object_t&>()) {
        order.push_back(&entry);
      }
      // Names compare byte by byte, so "Z" comes before "a".
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      members.reserve(order.size());
      for (const auto* entry : order) {
        members.emplace_back(entry->first, generic(entry->second));
      }
      return out;
    }
    default:
      // Null, booleans, strings and floats are already in their final form.
      return value;
  }
}

Status Codec<bool>::read(const Value& in, bool& out, ReadContext& context) {
  // Reset first, as in the other scalar readers, so that neither null nor a failure leaves an
  // earlier value behind.
  out = false;
  if (in.is_null()) {
    return {};
  }
  if (!in.is_boolean()) {
    return context.mismatch(in, "boolean");
  }
  out = in.get<bool>();
  return {};
}

Status Codec<double>::read(const Value& in, double& out, ReadContext& context) {
  out = 0;
  if (in.is_null()) {
    return {};
  }
  // Accepts integers as well as floats, so 3 reads as 3.0.
  if (!in.is_number()) {
    return context.mismatch(in, "number");
  }
  out = in.get<double>();
  return {};
}

Status Codec<std::string>::read(const Value& in, std::string& out, ReadContext& context) {
  out.clear();
  if (in.is_null()) {
    return {};
  }
  if (!in.is_string()) {
    return context.mismatch(in, "string");
  }
  out = in.get_ref<const Value::string_t&>();
  return {};
}

Status Codec<DateTime>::read(const Value& in, DateTime& out, ReadContext& context) {
  out = DateTime();
  // Null counts as "no time" and succeeds with the default DateTime; a string that does not parse
  // is an error that quotes the text.
  if (in.is_null()) {
    return {};
  }
  if (!in.is_string()) {
    return context.mismatch(in, "string (RFC 3339 date-time)");
  }
  const auto& text = in.get_ref<const Value::string_t&>();
  auto parsed = DateTime::parse_rfc3339(text);
  if (!parsed) {
    return context.fail("invalid RFC 3339 date-time " + quote(text));
  }
  out = *parsed;
  return {};
}

// Keeps the value exactly as read, including integer kinds, member order and null, so it cannot
// fail.
Status Codec<Value>::read(const Value& in, Value& out, ReadContext& /*context*/) {
  out = in;
  return {};
}

Status Codec<Any>::read(const Value& in, Any& out, ReadContext& /*context*/) {
  // Unlike the plain Value reader above, this one normalizes, so two inputs that differ only in
  // member order give the same result.
  out.value = generic(in);
  return {};
}

}  // namespace lumivar::json
