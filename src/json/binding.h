// Record binding: a record type declares its JSON members once, and strict reading (from text
// or from a Value) and writing (to a Value, members in declaration order) follow from it.
//
//   struct Peer {
//     std::string role;
//     std::string address;
//     std::vector<Node> nodes;
//     bool local_only = false;  // not declared: neither read nor written
//     static constexpr auto json_members = json::members(
//         json::member("role", &Peer::role),
//         json::member("address", &Peer::address, json::Omit::empty),
//         json::member("vnodes", &Peer::nodes, json::Omit::empty));
//   };
//   Result<Peer> peer = json::read<Peer>(text);
//   Result<std::string> text = json::to_text(*peer);
//
// Reading rules: names match exactly; unknown members are ignored; null makes a member empty
// (its default value); a value of the wrong kind fails the whole read, wherever it sits;
// integers must be written without fraction or exponent and fit the C++ type. Members are read
// in the order of the text and reading stops at the first error, so a failed read leaves in
// the record what the text held before the error.
//
// A record that starts with the members of another extends its declaration:
//   static constexpr auto json_members = json::extend(Base::json_members, json::member(...));
//
// Types are read and written by Codec<T>. Specialize it for a type of your own (read, write and
// optionally empty, as the built-in ones below), or give one member its own codec object:
// member("timestamp", &Entry::timestamp, Omit::never, MyDateFormat{}).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/result.h"
#include "json/date_time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace lumivar::json {

// When a member is left out on writing. Reading never depends on it.
enum class Omit {
  never,  // always written
  empty,  // left out when false, 0, "", an empty container or an empty optional
  always  // read only, never written
};

// Where a read is in the value, for error texts.
class ReadContext {
 public:
  class [[nodiscard]] Scope {
   public:
    explicit Scope(ReadContext& context) : context_(context) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { context_.path_.pop_back(); }

   private:
    ReadContext& context_;
  };

  // Steps into a member or an element until the returned scope ends. `name` must outlive it.
  Scope enter(std::string_view name) {
    path_.emplace_back(name);
    return Scope(*this);
  }
  Scope enter(std::size_t index) {
    path_.emplace_back(index);
    return Scope(*this);
  }

  // The JSON Pointer (RFC 6901) of the value being read; empty at the top level.
  std::string pointer() const;
  // `what` with the location: json: at "/a/0/b": what.
  Error fail(std::string_view what) const;
  // json: at "/a/0/b": expected integer (int32), encountered string.
  Error mismatch(const Value& found, std::string_view expected) const;

 private:
  std::vector<std::variant<std::string_view, std::size_t>> path_;
};

// The codec of a type: static read(const Value&, T&, ReadContext&) -> Status, static
// write(const T&) -> Value, and optionally static empty(const T&) -> bool for Omit::empty.
template <typename T>
struct Codec {
  static_assert(sizeof(T) == 0,
                "no JSON codec for this type: declare json_members or specialize Codec<T>");
};

template <typename Class, typename Field, typename FieldCodec = Codec<Field>>
struct Member {
  std::string_view name;
  Field Class::*field;
  Omit omit = Omit::never;
};

template <typename Class, typename Field>
constexpr Member<Class, Field> member(std::string_view name, Field Class::*field,
                                      Omit omit = Omit::never) {
  return {name, field, omit};
}

// A member read and written by its own codec instead of Codec<Field>.
template <typename Class, typename Field, typename FieldCodec>
constexpr Member<Class, Field, FieldCodec> member(std::string_view name, Field Class::*field,
                                                  Omit omit, FieldCodec /*codec*/) {
  return {name, field, omit};
}

namespace detail {

template <std::size_t Index, typename M>
struct MemberSlot {
  M member;
};

// A flat list of member declarations. Unlike std::tuple it costs the compiler next to nothing
// per element, which matters for records of a hundred members and more.
template <typename Indices, typename... M>
struct MemberList;

template <std::size_t... Index, typename... M>
struct MemberList<std::index_sequence<Index...>, M...> : MemberSlot<Index, M>... {
  static constexpr std::size_t size = sizeof...(M);

  // Calls `f` with every member, in declaration order.
  template <typename F>
  constexpr void for_each(F&& f) const {
    (f(static_cast<const MemberSlot<Index, M>&>(*this).member), ...);
  }
  // Calls `f` with the members in declaration order until it returns true.
  template <typename F>
  constexpr bool any_of(F&& f) const {
    return (f(static_cast<const MemberSlot<Index, M>&>(*this).member) || ...);
  }
  // Calls `f` with all members as arguments.
  template <typename F>
  constexpr auto apply(F&& f) const {
    return f(static_cast<const MemberSlot<Index, M>&>(*this).member...);
  }
};

template <typename T>
inline constexpr bool is_member_list = false;
template <typename Indices, typename... M>
inline constexpr bool is_member_list<MemberList<Indices, M...>> = true;

}  // namespace detail

template <typename... M>
using Members = detail::MemberList<std::index_sequence_for<M...>, M...>;

// The declaration of a record's members, in the order they are written.
template <typename... M>
constexpr Members<M...> members(M... declared) {
  return Members<M...>{{declared}...};
}

// The members of `base` followed by `more`.
template <typename Indices, typename... M, typename... More>
constexpr auto extend(const detail::MemberList<Indices, M...>& base, More... more) {
  return base.apply([&](const M&... inherited) { return members(inherited..., more...); });
}

// A type whose members are declared in a `static constexpr json_members = members(...)`.
template <typename T>
concept Record = detail::is_member_list<std::remove_cvref_t<decltype(T::json_members)>>;

// Any JSON value held the way generic JSON data is held across the program: numbers as doubles
// and object members sorted by name (on reading and again on writing).
struct Any {
  Value value;
  friend bool operator==(const Any&, const Any&) = default;
};

// `value` with every number turned into a double and every object's members sorted by name.
Value generic(const Value& value);

namespace detail {

Status read_signed(const Value& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view type, ReadContext& context);
Status read_unsigned(const Value& in, std::uint64_t& out, std::uint64_t max, std::string_view type,
                     ReadContext& context);
// Appends without the name lookup of Value::emplace; declared names are unique.
void append_member(Value& object, std::string_view name, Value value);

template <typename C, typename T>
bool is_empty(const T& v) {
  if constexpr (requires {
                  { C::empty(v) } -> std::convertible_to<bool>;
                }) {
    return C::empty(v);
  } else {
    return false;
  }
}

template <typename T>
consteval bool names_unique() {
  constexpr auto names = T::json_members.apply(
      [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; });
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) {
        return false;
      }
    }
  }
  return true;
}

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "int8" : "uint8";
    case 2:
      return is_signed ? "int16" : "uint16";
    case 4:
      return is_signed ? "int32" : "uint32";
    default:
      return is_signed ? "int64" : "uint64";
  }
}

template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

}  // namespace detail

template <>
struct Codec<bool> {
  static Status read(const Value& in, bool& out, ReadContext& context);
  static Value write(bool v) { return Value(v); }
  static bool empty(bool v) { return !v; }
};

template <detail::PlainInteger T>
struct Codec<T> {
  static Status read(const Value& in, T& out, ReadContext& context) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t wide = 0;
      Status status =
          detail::read_signed(in, wide, std::numeric_limits<T>::min(),
                              std::numeric_limits<T>::max(), detail::integer_name<T>(), context);
      out = static_cast<T>(wide);
      return status;
    } else {
      std::uint64_t wide = 0;
      Status status = detail::read_unsigned(in, wide, std::numeric_limits<T>::max(),
                                            detail::integer_name<T>(), context);
      out = static_cast<T>(wide);
      return status;
    }
  }
  static Value write(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<std::int64_t>(v));
    } else {
      return Value(static_cast<std::uint64_t>(v));
    }
  }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Status read(const Value& in, double& out, ReadContext& context);
  static Value write(double v) { return Value(v); }
  static bool empty(double v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static Status read(const Value& in, std::string& out, ReadContext& context);
  static Value write(const std::string& v) { return Value(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

// RFC 3339 text; null is the zero date-time. Never "empty": a date-time is always written.
template <>
struct Codec<DateTime> {
  static Status read(const Value& in, DateTime& out, ReadContext& context);
  static Value write(const DateTime& v) { return Value(v.rfc3339()); }
};

// Any JSON value, kept as it is (member order too).
template <>
struct Codec<Value> {
  static Status read(const Value& in, Value& out, ReadContext& context);
  static Value write(const Value& v) { return v; }
  static bool empty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<Any> {
  static Status read(const Value& in, Any& out, ReadContext& context);
  static Value write(const Any& v) { return generic(v.value); }
  static bool empty(const Any& v) { return v.value.is_null(); }
};

// Null is an empty optional; any other value is read into the contained type.
template <typename T>
struct Codec<std::optional<T>> {
  static Status read(const Value& in, std::optional<T>& out, ReadContext& context) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(in, *out, context);
  }
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T, typename Allocator>
struct Codec<std::vector<T, Allocator>> {
  static Status read(const Value& in, std::vector<T, Allocator>& out, ReadContext& context) {
    out.clear();
    if (in.is_null()) {
      return {};
    }
    if (!in.is_array()) {
      return context.mismatch(in, "array");
    }
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto scope = context.enter(i);
      T element{};
      if (Status status = Codec<T>::read(in[i], element, context); !status) {
        return status;
      }
      out.push_back(std::move(element));
    }
    return {};
  }
  static Value write(const std::vector<T, Allocator>& v) {
    Value out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    elements.reserve(v.size());
    for (const auto& element : v) {
      elements.push_back(Codec<T>::write(element));
    }
    return out;
  }
  static bool empty(const std::vector<T, Allocator>& v) { return v.empty(); }
};

// An object with names of our choosing; written sorted by name, as the map holds them.
template <typename T, typename Compare, typename Allocator>
struct Codec<std::map<std::string, T, Compare, Allocator>> {
  using Map = std::map<std::string, T, Compare, Allocator>;
  static Status read(const Value& in, Map& out, ReadContext& context) {
    out.clear();
    if (in.is_null()) {
      return {};
    }
    if (!in.is_object()) {
      return context.mismatch(in, "object");
    }
    for (const auto& [name, value] : in.get_ref<const Value::object_t&>()) {
      auto scope = context.enter(std::string_view(name));
      T element{};
      if (Status status = Codec<T>::read(value, element, context); !status) {
        return status;
      }
      out.emplace(name, std::move(element));
    }
    return {};
  }
  static Value write(const Map& v) {
    Value out = Value::object();
    out.get_ref<Value::object_t&>().reserve(v.size());
    for (const auto& [name, element] : v) {
      detail::append_member(out, name, Codec<T>::write(element));
    }
    return out;
  }
  static bool empty(const Map& v) { return v.empty(); }
};

// Records: an object whose declared members are read by name and written in declaration order.
// Like a struct in Go, a record is never "empty" for Omit::empty.
template <Record T>
struct Codec<T> {
  static Status read(const Value& in, T& out, ReadContext& context) {
    static_assert(detail::names_unique<T>(), "a JSON member name is declared twice");
    if (in.is_null()) {
      out = T{};
      return {};
    }
    if (!in.is_object()) {
      return context.mismatch(in, "object");
    }
    for (const auto& entry : in.get_ref<const Value::object_t&>()) {
      Status status;
      T::json_members.any_of([&](const auto& m) {
        if (m.name != entry.first) {
          return false;
        }
        status = read_member(m, entry.second, out, context);
        return true;
      });
      if (!status) {
        return status;
      }
    }
    return {};
  }

  static Value write(const T& in) {
    static_assert(detail::names_unique<T>(), "a JSON member name is declared twice");
    Value out = Value::object();
    T::json_members.for_each([&](const auto& m) { write_member(m, in, out); });
    return out;
  }

 private:
  template <typename Class, typename Field, typename FieldCodec>
  static Status read_member(const Member<Class, Field, FieldCodec>& m, const Value& value, T& out,
                            ReadContext& context) {
    auto scope = context.enter(m.name);
    return FieldCodec::read(value, out.*m.field, context);
  }

  template <typename Class, typename Field, typename FieldCodec>
  static void write_member(const Member<Class, Field, FieldCodec>& m, const T& in, Value& out) {
    const Field& field = in.*m.field;
    if (m.omit == Omit::always || (m.omit == Omit::empty && detail::is_empty<FieldCodec>(field))) {
      return;
    }
    detail::append_member(out, m.name, FieldCodec::write(field));
  }
};

// Reads `in` into `out`. On failure `out` holds what was read before the error.
template <typename T>
Status from_value(const Value& in, T& out) {
  ReadContext context;
  return Codec<T>::read(in, out, context);
}

template <typename T>
Result<T> from_value(const Value& in) {
  T out{};
  if (Status status = from_value(in, out); !status) {
    return make_error(status.error());
  }
  return out;
}

// Reads JSON text strictly (see parse_strict) into `out`. On failure `out` holds what the text
// held before the first error.
template <typename T>
Status read_into(std::string_view text, T& out) {
  Value value;
  Status parsed = parse_strict(text, value);
  // Whatever was parsed lies before the parse error, so a binding error in it came first.
  if (Status bound = from_value(value, out); !bound) {
    return bound;
  }
  return parsed;
}

template <typename T>
Result<T> read(std::string_view text) {
  T out{};
  if (Status status = read_into(text, out); !status) {
    return make_error(status.error());
  }
  return out;
}

template <typename T>
Value to_value(const T& in) {
  return Codec<T>::write(in);
}

// Compact JSON text of `in` (see write); fails only for values JSON cannot hold (NaN, ...).
template <typename T>
Result<std::string> to_text(const T& in) {
  return write(to_value(in));
}

}  // namespace lumivar::json
