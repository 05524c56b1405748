// The strict JSON reader: nlohmann's SAX parser does the lexing; this layer builds the value
// and adds the checks the plain parser lacks (duplicate names, byte order mark, depth).
#include "json/reader.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/utf8.h"

namespace lumivar::json {

namespace {

// JSON Pointer escaping (RFC 6901): "~" becomes "~0", "/" becomes "~1".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (const char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

// Builds the value from SAX events. Containers are appended to their parent when they open, so
// that an error leaves a tree of everything read so far; pointers into the tree stay valid
// because only the innermost open container ever grows.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(Value& root) : root_(root) {}

  bool null() { return add(Value()); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t& /*literal*/) { return add(Value(v)); }
  bool string(string_t& v) { return add(Value(std::move(v))); }
  bool binary(binary_t& /*v*/) { return fail("json: binary values are not JSON"); }

  bool start_object(std::size_t /*elements*/) { return open(Value::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.names.insert(name).second) {
      std::string where = pointer();
      return fail("json: duplicate member name " + quote(name) +
                  (where.empty() ? std::string(" in the top-level object")
                                 : " in the object at " + quote(where)));
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // nlohmann counts the byte it failed on, also the end of input, as read.
    const std::size_t offset = position > 0 ? position - 1 : 0;
    std::string detail = ex.what();
    if (const std::size_t tag_end = detail.find("] ");
        detail.starts_with("[json.exception.") && tag_end != std::string::npos) {
      detail.erase(0, tag_end + 2);
    }
    if (detail.starts_with("parse error")) {
      if (const std::size_t colon = detail.find(": "); colon != std::string::npos) {
        detail.erase(0, colon + 2);
      }
    }
    return fail("json: invalid text at byte offset " + std::to_string(offset) + ": " +
                to_valid_utf8(detail));
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value* container;
    std::unordered_set<std::string> names;  // member names seen so far (objects only)
  };

  // Places `v` where the next value goes and returns where it landed.
  Value* place(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& container = *frames_.back().container;
    if (container.is_array()) {
      container.get_ref<Value::array_t&>().push_back(std::move(v));
      return &container.get_ref<Value::array_t&>().back();
    }
    // Names are checked in key(); the plain append keeps large objects linear.
    auto& members = container.get_ref<Value::object_t&>();
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (frames_.size() >= kMaxDepth) {
      return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Value* placed = place(std::move(container));
    frames_.push_back(Frame{placed, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The JSON Pointer of the innermost open container.
  std::string pointer() const {
    std::string result;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Value& parent = *frames_[i - 1].container;
      if (parent.is_array()) {
        result += '/' + std::to_string(parent.size() - 1);
      } else {
        append_pointer_token(result, parent.get_ref<const Value::object_t&>().back().first);
      }
    }
    return result;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Value& root_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string error_;
};

Status parse_prefix(std::string_view text, Value& out) {
  out = Value();
  Builder builder(out);
  if (Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return {};
  }
  return make_error(builder.error());
}

}  // namespace

Status parse_strict(std::string_view text, Value& out) {
  out = Value();
  // The SAX parser would skip a byte order mark silently; the formats we read forbid it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_error("json: invalid text at byte offset 0: byte order mark before the value");
  }
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    // Keep what precedes the bad byte, as a reader going front to back would have.
    (void)parse_prefix(text.substr(0, bad), out);
    return make_error("json: invalid UTF-8 at byte offset " + std::to_string(bad));
  }
  return parse_prefix(text, out);
}

Result<Value> parse_strict(std::string_view text) {
  Value out;
  if (Status status = parse_strict(text, out); !status) {
    return make_error(status.error());
  }
  return out;
}

}  // namespace lumivar::json
