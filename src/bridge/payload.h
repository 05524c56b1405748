// The device data message and the order-keeping JSON object that holds its data members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"
#include "json/binding.h"
#include "json/scanner.h"
#include "json/writer.h"

namespace lumivar::bridge {

// One member of an ordered object. Numbers are held as doubles and nested objects sorted by name
// (their order is not kept), as generic JSON values are held across the program.
struct ObjectMember {
  std::string Name;
  json::Value Value;
  friend bool operator==(const ObjectMember&, const ObjectMember&) = default;
};

// A JSON object whose member order is kept from reading to writing. Not synchronised: an object
// belongs to one task at a time.
class OrderedObject {
 public:
  OrderedObject() = default;
  explicit OrderedObject(std::vector<ObjectMember> members) : members_(std::move(members)) {}

  // Appends at the end, even when the name is already there.
  void Add(std::string name, json::Value value);
  void AddItem(ObjectMember member);
  // Replaces the first member of that name in place, or appends when there is none.
  void Set(std::string name, json::Value value);
  void SetItem(ObjectMember member);
  // The value of the first member of that name and true; null and false when there is none.
  std::pair<json::Value, bool> Has(std::string_view name) const;
  // The value of the first member of that name, without a copy; nullptr when there is none.
  const json::Value* Find(std::string_view name) const;

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const std::vector<ObjectMember>& members() const { return members_; }
  std::vector<ObjectMember>::const_iterator begin() const { return members_.begin(); }
  std::vector<ObjectMember>::const_iterator end() const { return members_.end(); }

  friend bool operator==(const OrderedObject&, const OrderedObject&) = default;

 private:
  std::vector<ObjectMember> members_;
};

// The message devices publish on "frontend/{id}/data", and the snapshot browsers receive.
struct Payload {
  std::string Action;
  std::string Serial;     // device id
  std::int64_t Time = 0;  // milliseconds since 1970-01-01 UTC
  std::string Type;
  std::string Source;
  OrderedObject Data;
  std::int64_t Timestamp = 0;
  std::string Datetime;
  bool History = false;

  friend bool operator==(const Payload&, const Payload&) = default;

  static constexpr auto json_members = json::members(
      json::member("action", &Payload::Action), json::member("uuid", &Payload::Serial),
      json::member("time", &Payload::Time, json::Omit::empty),
      json::member("type", &Payload::Type, json::Omit::empty),
      json::member("source", &Payload::Source, json::Omit::empty),
      json::member("data", &Payload::Data, json::Omit::empty),
      json::member("timestamp", &Payload::Timestamp, json::Omit::empty),
      json::member("datetime", &Payload::Datetime, json::Omit::empty),
      json::member("history", &Payload::History, json::Omit::empty));
};

// Strict reading of a device message; the error is the reader's own text. The one-pass reader
// below reads what it can; the rest, and every error, goes through the strict tree reader.
Result<Payload> read_payload(std::string_view text);
// The same through the strict tree reader alone (a full JSON tree, then bound).
Result<Payload> read_payload_tree(std::string_view text);

// One data member of a device message as the one-pass reader leaves it: views into the message
// text or the reader's scratch.
struct MemberView {
  std::string_view Name;
  json::Scalar Value;
};

// A device message as the one-pass reader leaves it; valid while the text and the reader are.
struct PayloadView {
  std::string_view Action;
  std::string_view Serial;
  std::int64_t Time = 0;
  std::string_view Type;
  std::string_view Source;
  std::vector<MemberView> Data;
  std::int64_t Timestamp = 0;
  std::string_view Datetime;
  bool History = false;
};

// Reads device messages in one pass, without a JSON tree: validation and binding at once, with
// the strict reader's rules. It takes messages whose data members are scalars (null, booleans,
// numbers, strings) and whose other unknown members are scalars too; for anything else, and for
// every text that is not a valid message, read() is false and the caller reads the text with
// read_payload_tree, which gives the outcome and the error text. Keeps its buffers from one
// message to the next; one reader per task.
class PayloadReader {
 public:
  // False when the text is left to the tree reader; `out` is then of no use.
  bool read(std::string_view text, PayloadView& out);
  // The index of the data member named `name` in the last message read, or -1.
  std::int64_t find(std::string_view name) const { return names_.find(name); }

 private:
  bool read_data(json::Scanner& scanner, PayloadView& out);

  std::string scratch_;
  json::NameIndex names_;
};

// The generic JSON value of a scalar, as the tree reader makes it.
json::Value to_value(const json::Scalar& scalar);
// The payload that the tree reader makes of the same text.
Payload to_payload(const PayloadView& view);
// Compact JSON, members in declaration order, empty optional members left out.
Result<std::string> write_payload(const Payload& payload);

}  // namespace lumivar::bridge

namespace lumivar::json {

// Only an object is accepted; anything else fails with "expected object start, but encountered"
// and the kind found. Members are appended to what the object already holds.
template <>
struct Codec<bridge::OrderedObject> {
  static Status read(const Value& in, bridge::OrderedObject& out, ReadContext& context);
  static Value write(const bridge::OrderedObject& object);
  static bool empty(const bridge::OrderedObject& object) { return object.empty(); }
};

}  // namespace lumivar::json
