// The device data message and the order-keeping JSON object that holds its data members.
#include "bridge/payload.h"

#include <algorithm>
#include <array>

namespace lumivar::bridge {

// Turns raw message text into a Payload and back, keeping the data members in the order they came.
// read_payload first lets PayloadReader scan the text in one pass into string views, which
// to_payload then copies into a Payload. Whatever that scan declines is read again from the
// beginning by the tree reader, whose result or error is the final one. The codec at the end
// converts an OrderedObject from and to a JSON tree.
void OrderedObject::Add(std::string name, json::Value value) {
  members_.push_back(ObjectMember{std::move(name), std::move(value)});
}

void OrderedObject::AddItem(ObjectMember member) {
  members_.push_back(std::move(member));
}

void OrderedObject::Set(std::string name, json::Value value) {
  SetItem(ObjectMember{std::move(name), std::move(value)});
}

// Replaces the first member of that name in its old place, so the order stays; further members of
// the same name, which Add permits, are left alone.
void OrderedObject::SetItem(ObjectMember member) {
  const auto found = std::find_if(members_.begin(), members_.end(),
                                  [&](const ObjectMember& m) { return m.Name == member.Name; });
  if (found != members_.end()) {
    *found = std::move(member);
  } else {
    members_.push_back(std::move(member));
  }
}

std::pair<json::Value, bool> OrderedObject::Has(std::string_view name) const {
  if (const json::Value* value = Find(name)) {
    return {*value, true};
  }
  return {json::Value(), false};
}

// The pointer leads into members_, so it is valid only while that member stays where it is; Has
// gives a copy instead.
const json::Value* OrderedObject::Find(std::string_view name) const {
  for (const ObjectMember& member : members_) {
    if (member.Name == name) {
      return &member.Value;
    }
  }
  return nullptr;
}

Result<Payload> read_payload(std::string_view text) {
  PayloadReader reader;
  PayloadView view;
  if (reader.read(text, view)) {
    // Converted while the reader and the text still exist, since the view does not own its
    // strings.
    return to_payload(view);
  }
  return read_payload_tree(text);
}

Result<Payload> read_payload_tree(std::string_view text) {
  return json::read<Payload>(text);
}

namespace {

// A text member: a string, or null for the empty text.
bool read_text(json::Scanner& scanner, std::string_view& out) {
  json::Scalar value;
  if (!scanner.scalar(value)) {
    return false;
  }
  if (value.kind == json::Scalar::Kind::string) {
    out = value.text;
    return true;
  }
  out = {};
  return value.kind == json::Scalar::Kind::null;
}

// An integer member: null for 0.
bool read_integer(json::Scanner& scanner, std::int64_t& out) {
  json::Scalar value;
  if (!scanner.scalar(value)) {
    return false;
  }
  out = 0;
  return value.kind == json::Scalar::Kind::null || json::scalar_to_int64(value, out);
}

// Null passes as a boolean does; a number such as 1 makes the whole read fail.
bool read_boolean(json::Scanner& scanner, bool& out) {
  json::Scalar value;
  if (!scanner.scalar(value)) {
    return false;
  }
  out = value.boolean;
  return value.kind == json::Scalar::Kind::null || value.kind == json::Scalar::Kind::boolean;
}

}  // namespace

bool PayloadReader::read(std::string_view text, PayloadView& out) {
  // Taken before out is reset: the member count of the previous message, handed to names_ as the
  // size to expect for this one.
  const std::size_t expected = out.Data.size();
  out = PayloadView{};
  out.Data.clear();
  names_.clear(expected);
  json::Scanner scanner(text, scratch_);
  if (!scanner.consume('{')) {
    return false;
  }
  // The payload's own members: few, so a short list does for the duplicate check; a message
  // with more is left to the tree reader.
  std::array<std::string_view, 16> seen;
  std::size_t seen_count = 0;
  if (!scanner.consume('}')) {
    do {
      std::string_view name;
      if (!scanner.string(name) || !scanner.consume(':')) {
        return false;
      }
      const auto seen_end = seen.begin() + static_cast<std::ptrdiff_t>(seen_count);
      // The test for a full list comes first and keeps the write below in range: with 16 names
      // seen, a 17th ends the read even if it is new.
      if (seen_count == seen.size() || std::find(seen.begin(), seen_end, name) != seen_end) {
        return false;
      }
      seen[seen_count++] = name;
      bool ok = true;
      if (name == "action") {
        ok = read_text(scanner, out.Action);
      } else if (name == "uuid") {
        ok = read_text(scanner, out.Serial);
      } else if (name == "time") {
        ok = read_integer(scanner, out.Time);
      } else if (name == "type") {
        ok = read_text(scanner, out.Type);
      } else if (name == "source") {
        ok = read_text(scanner, out.Source);
      } else if (name == "data") {
        ok = read_data(scanner, out);
      } else if (name == "timestamp") {
        ok = read_integer(scanner, out.Timestamp);
      } else if (name == "datetime") {
        ok = read_text(scanner, out.Datetime);
      } else if (name == "history") {
        ok = read_boolean(scanner, out.History);
      } else {
        // An unknown member is read past and forgotten if it holds a scalar; if that scan fails,
        // the read is given up.
        json::Scalar ignored;
        ok = scanner.scalar(ignored);
      }
      if (!ok) {
        return false;
      }
    } while (scanner.consume(','));
    if (!scanner.consume('}')) {
      return false;
    }
  }
  // Text left after the closing brace fails the read although out is already filled, so out counts
  // only when the result is true.
  return scanner.at_end();
}

bool PayloadReader::read_data(json::Scanner& scanner, PayloadView& out) {
  if (!scanner.consume('{')) {
    return false;  // null and every other kind are refused, with the tree reader's words
  }
  if (scanner.consume('}')) {
    return true;
  }
  do {
    std::string_view name;
    json::Scalar value;
    if (!scanner.string(name) || !scanner.consume(':') || !scanner.scalar(value)) {
      return false;
    }
    // The index is the position the member is about to take in Data, so the insert has to come
    // before the push_back. A name that names_ refuses ends the read.
    if (!names_.insert(name, static_cast<std::uint32_t>(out.Data.size()))) {
      return false;
    }
    out.Data.push_back(MemberView{name, value});
  } while (scanner.consume(','));
  return scanner.consume('}');
}

json::Value to_value(const json::Scalar& scalar) {
  switch (scalar.kind) {
    case json::Scalar::Kind::boolean:
      return json::Value(scalar.boolean);
    case json::Scalar::Kind::number:
      return json::Value(scalar.number);
    case json::Scalar::Kind::string:
      return json::Value(std::string(scalar.text));
    case json::Scalar::Kind::null:
      break;
  }
  return json::Value();
}

// Data is filled with Add, not Set, because read_data has already passed each name through names_.
// Set would search all earlier members each time: 100 distinct names would cost 0 + 1 + ... + 99 =
// 4950 comparisons.
Payload to_payload(const PayloadView& view) {
  Payload payload;
  payload.Action = view.Action;
  payload.Serial = view.Serial;
  payload.Time = view.Time;
  payload.Type = view.Type;
  payload.Source = view.Source;
  for (const MemberView& member : view.Data) {
    payload.Data.Add(std::string(member.Name), to_value(member.Value));
  }
  payload.Timestamp = view.Timestamp;
  payload.Datetime = view.Datetime;
  payload.History = view.History;
  return payload;
}

Result<std::string> write_payload(const Payload& payload) {
  return json::to_text(payload);
}

}  // namespace lumivar::bridge

namespace lumivar::json {
namespace {

// How the kind of a value that is not an object is named in the object-start error.
std::string_view kind_found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "[";
    // Signed, unsigned and floating-point numbers have type tags of their own and all end up here.
    default:
      return "number";
  }
}

}  // namespace

// Appends to out without clearing it, so out has to come in empty to match the input. A null ends
// the error text in "encountered null", an array in "encountered [".
Status Codec<bridge::OrderedObject>::read(const Value& in, bridge::OrderedObject& out,
                                          ReadContext& /*context*/) {
  if (!in.is_object()) {
    return make_error("expected object start, but encountered " + std::string(kind_found(in)));
  }
  for (const auto& [name, value] : in.get_ref<const Value::object_t&>()) {
    out.Add(name, generic(value));
  }
  return {};
}

Value Codec<bridge::OrderedObject>::write(const bridge::OrderedObject& object) {
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(object.size());
  // Appended as they are: names added with Add may repeat, and are written as often.
  for (const bridge::ObjectMember& member : object) {
    members.emplace_back(member.Name, member.Value);
  }
  return out;
}

}  // namespace lumivar::json
