// The device data message and the order-keeping JSON object that holds its data members.
#include "bridge/payload.h"

#include <algorithm>

namespace lumivar::bridge {

void OrderedObject::Add(std::string name, json::Value value) {
  members_.push_back(ObjectMember{std::move(name), std::move(value)});
}

void OrderedObject::AddItem(ObjectMember member) {
  members_.push_back(std::move(member));
}

void OrderedObject::Set(std::string name, json::Value value) {
  SetItem(ObjectMember{std::move(name), std::move(value)});
}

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

const json::Value* OrderedObject::Find(std::string_view name) const {
  for (const ObjectMember& member : members_) {
    if (member.Name == name) {
      return &member.Value;
    }
  }
  return nullptr;
}

Result<Payload> read_payload(std::string_view text) {
  return json::read<Payload>(text);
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
    default:
      return "number";
  }
}

}  // namespace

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
