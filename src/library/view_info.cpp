// Reading view-info.json and deriving the data rules from its data definitions.
#include "library/view_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "app/logger.h"

namespace lumivar::json {

namespace {

// The members of a Value, declared on a record that is one, so that it is read by the same
// strict rules as every other record.
struct ValueMembers : library::Value {
  static constexpr auto json_members = json::members(json::member("value", &ValueMembers::value),
                                                     json::member("desc", &ValueMembers::desc));
};

}  // namespace

Status Codec<library::Value>::read(const Value& in, library::Value& out, ReadContext& context) {
  // Reading goes through the derived record because Codec<ValueMembers> uses the member list,
  // while Codec<library::Value> would call this function again.
  ValueMembers read;
  Status status = Codec<ValueMembers>::read(in, read, context);
  // Done whether or not the read succeeded: `out` receives what was filled in so far, and the
  // caller must look at the status.
  out = std::move(static_cast<library::Value&>(read));
  return status;
}

Value Codec<library::Value>::write(const library::Value& v) {
  ValueMembers members;
  // Copies the value into the base part of the record; ValueMembers adds no data of its own, so
  // nothing else needs setting.
  static_cast<library::Value&>(members) = v;
  return Codec<ValueMembers>::write(members);
}

}  // namespace lumivar::json

namespace lumivar::library {

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The error number is passed as an argument so that it is captured at the call, before the string
// building in here can change errno.
std::string os_error(std::string_view op, const std::filesystem::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " +
         std::error_code(err, std::generic_category()).message();
}

Error too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return make_error("read " + path.string() + ": larger than " + std::to_string(max_bytes) +
                    " bytes (" + kViewInfoMaxBytesSetting + ")");
}

// Reads the rest of `file`, at most `max_bytes`; the text read so far stays in `out` when
// reading fails.
Status read_all(std::FILE* file, const std::filesystem::path& path, std::uint64_t max_bytes,
                std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    // The file may have grown since its size was looked at.
    if (got > max_bytes - out.size()) {
      return too_large(path, max_bytes);
    }
    out.append(buffer, got);
    // A short count means the end of the file or an error, and ferror tells which. A file whose
    // size is a multiple of the buffer takes one more read, which returns 0.
    if (got < sizeof buffer) {
      if (std::ferror(file) != 0) {
        return make_error(os_error("read", path, errno));
      }
      return {};
    }
  }
}

// A decimal integer with an optional sign that fits 64 bits; nothing else, not even spaces.
Result<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return make_error("invalid syntax");
  }
  // Accumulated as a negative number, whose range reaches the int64 minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  // Overflow is noted and the loop goes on, so that text with a bad character further along is
  // reported as invalid syntax and not as out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return make_error("invalid syntax");
    }
    const int digit = c - '0';
    // Tests whether value * 10 - digit would fall below the minimum, without computing it. At
    // -922337203685477580 the digit 8 still fits and gives exactly the minimum; for 9 the bound is
    // -922337203685477579, so it overflows.
    if (value < (kMin + digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  // 9223372036854775808 without a minus sign accumulates to the minimum without overflow, but its
  // positive counterpart does not exist in 64 bits.
  if (overflow || (!negative && value == kMin)) {
    return make_error("value out of range");
  }
  return negative ? value : -value;
}

}  // namespace

// Accepts the forms a description may use for the number of places: integers as they are,
// fractions cut toward zero, and decimal text. Numbers too large for int64 are clamped to its
// limits. Null, booleans, arrays and objects give 0.
std::int64_t DecimalPlaces(const json::Value& decimal) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (decimal.type()) {
    case json::Value::value_t::number_integer:
      return decimal.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto wide = decimal.get<std::uint64_t>();
      return wide > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(wide);
    }
    case json::Value::value_t::number_float: {
      // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
      const double cut = std::trunc(decimal.get<double>());
      // 2^63 is exactly representable; every double below it converts without overflow.
      if (cut >= 9223372036854775808.0) {
        return kMax;
      }
      if (cut <= -9223372036854775808.0) {
        return kMin;
      }
      return static_cast<std::int64_t>(cut);
    }
    case json::Value::value_t::string: {
      const auto& text = decimal.get_ref<const std::string&>();
      // "2" gives 2, while "2.5", " 2" and the empty string are logged and count as 0, so one bad
      // field does not make the whole description unusable.
      Result<std::int64_t> places = parse_decimal(text);
      if (!places) {
        log::error("Failed to parse decimal field " + text + ": " + places.error());
        return 0;
      }
      return *places;
    }
    default:
      return 0;
  }
}

// Fills the caller's object and reports the outcome separately, which is how ReadViewInfo can
// return a status and a view side by side.
Status ParseViewInfo(std::string_view text, DeviceView& out) {
  return json::read_into(text, out);
}

Result<DeviceView> ParseViewInfo(std::string_view text) {
  return json::read<DeviceView>(text);
}

ViewInfoRead ReadViewInfo(const View& row, const std::filesystem::path& views_root,
                          std::uint64_t max_bytes) {
  // A rooted dir_name still names a directory inside the library.
  const std::filesystem::path path =
      views_root / std::filesystem::path(row.DirName).relative_path() / kViewInfoFile;
  ViewInfoRead result;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    result.status = make_error(os_error("open", path, errno));
    log::error(result.status.error());
    return result;
  }
  struct stat st {};
  // Asks the open handle, not the path, so the size is that of the file about to be read. An
  // oversized regular file is refused before any of it is loaded. For other kinds of file, or when
  // fstat fails, the limit in read_all has to do.
  if (::fstat(::fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    result.status = too_large(path, max_bytes);
    return result;
  }
  std::string text;
  Status read = read_all(file.get(), path, max_bytes, text);
  // Closes the file before parsing, so the handle is not held during that work.
  file.reset();
  if (!read) {
    result.status = std::move(read);
    return result;
  }
  result.status = ParseViewInfo(text, result.view);
  return result;
}

// For callers that want a whole description or none: when the status is an error, whatever was
// filled into the view is dropped.
Result<DeviceView> GetViewInfo(const View& row, const std::filesystem::path& views_root,
                               std::uint64_t max_bytes) {
  ViewInfoRead read = ReadViewInfo(row, views_root, max_bytes);
  if (!read.status) {
    return make_error(read.status.error());
  }
  // The move is needed because a member of a local object is not moved implicitly on return; the
  // description would be copied.
  return std::move(read.view);
}

std::vector<DataRule> DataRules(const DeviceView& view) {
  std::vector<DataRule> rules;
  if (!view.DataDefinitions) {
    return rules;
  }
  rules.reserve(view.DataDefinitions->size());
  for (const DataDefinition& definition : *view.DataDefinitions) {
    // One rule per definition, in the same order and with duplicates kept. The raw decimal is
    // turned into a number here, so users of the rules need not know its forms, and absent values
    // become an empty list.
    rules.push_back(DataRule{
        .Key = definition.Key,
        .Name = definition.Name,
        .RuleName = definition.RuleName,
        .Suffix = definition.Suffix,
        .DecimalName = definition.DecimalName,
        .Rule = definition.Rule,
        .Decimal = DecimalPlaces(definition.Decimal),
        .Values = definition.Values.value_or(std::vector<Value>{}),
    });
  }
  return rules;
}

}  // namespace lumivar::library
