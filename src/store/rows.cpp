// Table schemas of hmi.db and the conversion of records to and from column values.
#include "store/rows.h"

#include <charconv>

namespace lumivar::store {
namespace {

// Describes the tables as schemas and converts records to lists of column values and back. The
// column order of a schema binds everything here: to_values appends in that order and from_values
// walks it with a ColumnReader, so a new column must take the same place in all three. Tables with
// the base columns have them in front, added by with_base, append_base and base(). The schemas are
// function-local statics, built on first use, so references and pointers to them stay valid after
// the call.
std::vector<ColumnSchema> with_base(std::initializer_list<ColumnSchema> own) {
  std::vector<ColumnSchema> columns = {
      {"id", "integer"},
      {"created_at", "datetime"},
      {"updated_at", "datetime"},
      {"deleted_at", "datetime"},
  };
  columns.insert(columns.end(), own.begin(), own.end());
  return columns;
}

// Reads the values of one row in column order into record fields; the first failure sticks and
// names the column.
class ColumnReader {
 public:
  // Keeps references, so the values must outlive the reader. A row of the wrong length fails here,
  // before any field is read, because operator() indexes the values without a range check.
  ColumnReader(const TableSchema& schema, const std::vector<SqlValue>& values)
      : schema_(schema), values_(values) {
    if (values.size() != schema.columns.size()) {
      error_ = "row of " + std::string(schema.name) + " has " + std::to_string(values.size()) +
               " values for " + std::to_string(schema.columns.size()) + " columns";
    }
  }

  // The type of the field picks the read overload. After a failure further calls do nothing, so
  // the message keeps naming the first bad column; fields read before it have already been
  // changed, so a record is usable only when status() succeeds.
  template <typename T>
  ColumnReader& operator()(T& out) {
    if (error_.empty()) {
      const SqlValue& value = values_[index_];
      if (std::string why = read(value, out); !why.empty()) {
        error_ = "cannot read column \"" + std::string(schema_.columns[index_].name) + "\" of " +
                 std::string(schema_.name) + ": " + why;
      }
      ++index_;
    }
    return *this;
  }

  // Must name the fields in the order with_base lists the columns.
  ColumnReader& base(BaseModel& row) {
    return (*this)(row.ID)(row.CreatedAt)(row.UpdatedAt)(row.DeletedAt);
  }

  // An empty message stands for success, so a read overload that fails has to return some text.
  Status status() const {
    if (error_.empty()) {
      return {};
    }
    return make_error(error_);
  }

 private:
  static std::string kind_error(std::string_view wanted) {
    return "stored value is not " + std::string(wanted);
  }

  // Null reads as 0, and numeric text is accepted when the whole of it is a number.
  static std::string read(const SqlValue& value, std::int64_t& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out = 0;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out = *number;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      const auto* end = text->data() + text->size();
      const auto [ptr, ec] = std::from_chars(text->data(), end, out);
      // Both tests are needed: for "12a" from_chars succeeds but stops at the "a", while empty
      // text or a number too large for 64 bits sets `ec`.
      if (ec != std::errc() || ptr != end) {
        return kind_error("an integer");
      }
    } else {
      return kind_error("an integer");
    }
    return {};
  }

  // A value held as unsigned is taken as it is, over the full range. Anything else goes through
  // the signed overload, so null gives 0 here too.
  static std::string read(const SqlValue& value, std::uint64_t& out) {
    if (const auto* unsigned_number = std::get_if<std::uint64_t>(&value)) {
      out = *unsigned_number;
      return {};
    }
    std::int64_t number = 0;
    if (std::string why = read(value, number); !why.empty()) {
      return why;
    }
    // Without this test the cast would turn -1 into 18446744073709551615.
    if (number < 0) {
      return "negative value " + std::to_string(number) + " for an unsigned field";
    }
    out = static_cast<std::uint64_t>(number);
    return {};
  }

  // Any integer but 0 is true, and null is false. Text must match one of four spellings exactly,
  // so "True" is an error.
  static std::string read(const SqlValue& value, bool& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out = false;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out = *number != 0;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      if (*text == "1" || *text == "true") {
        out = true;
      } else if (*text == "0" || *text == "false") {
        out = false;
      } else {
        return kind_error("a boolean");
      }
    } else {
      return kind_error("a boolean");
    }
    return {};
  }

  // Null becomes empty text, so the two can't be told apart in the record. An integer is taken as
  // its decimal text, 42 as "42".
  static std::string read(const SqlValue& value, std::string& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out.clear();
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      out = *text;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out = std::to_string(*number);
    } else {
      return kind_error("text");
    }
    return {};
  }

  // Null gives a default-constructed DateTime; a field that must tell null from a time has to be
  // optional.
  static std::string read(const SqlValue& value, DateTime& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out = DateTime{};
      return {};
    }
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) {
      return kind_error("date-time text");
    }
    auto parsed = parse_stored(*text);
    if (!parsed) {
      return parsed.error();
    }
    out = *parsed;
    return {};
  }

  // Null empties the field, which keeps a row without "deleted_at" distinct from one that has it.
  // Other values go through the DateTime overload, and `out` is set only once that succeeds.
  static std::string read(const SqlValue& value, std::optional<DateTime>& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out.reset();
      return {};
    }
    DateTime stamp;
    if (std::string why = read(value, stamp); !why.empty()) {
      return why;
    }
    out = stamp;
    return {};
  }

  static std::string read(const SqlValue& value, std::optional<std::vector<std::string>>& out) {
    auto devices = read_bound_devices(value);
    if (!devices) {
      return devices.error();
    }
    out = std::move(*devices);
    return {};
  }

  const TableSchema& schema_;
  const std::vector<SqlValue>& values_;
  // Index of the next column; it moves on only while no error is set.
  std::size_t index_ = 0;
  std::string error_;
};

// Appends in the order of with_base, ahead of the table's own columns. An unset DeletedAt is
// written as null, the mark of a live row.
void append_base(std::vector<SqlValue>& values, const BaseModel& row) {
  values.emplace_back(sql_value(row.ID));
  values.emplace_back(sql_value(row.CreatedAt));
  values.emplace_back(sql_value(row.UpdatedAt));
  values.emplace_back(row.DeletedAt ? sql_value(*row.DeletedAt) : SqlValue(nullptr));
}

}  // namespace

// Compares exactly, case included: "id" is found but "ID" is not.
std::optional<std::size_t> TableSchema::column_index(std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) {
      return i;
    }
  }
  return std::nullopt;
}

// The array is static, so the span stays valid after the return. A new table shows up here only
// once its schema is added to the list.
std::span<const TableSchema* const> all_tables() {
  static const TableSchema* const kTables[] = {
      &RowTraits<KeyValue>::schema(),
      &RowTraits<User>::schema(),
      &RowTraits<View>::schema(),
      &RowTraits<ViewSettings>::schema(),
  };
  return kTables;
}

// No list and an empty list stay distinct: the first is stored as null, the second as "[]".
SqlValue bound_devices_value(const std::optional<std::vector<std::string>>& devices) {
  if (!devices) {
    return nullptr;
  }
  // Written by the program's one JSON writer, so that the stored text escapes as replies do. An
  // array of strings always has a JSON form; invalid UTF-8 is replaced, not refused.
  auto text = json::to_text(*devices);
  return text.ok() ? std::move(*text) : std::string("[]");
}

Result<std::optional<std::vector<std::string>>> read_bound_devices(const SqlValue& value) {
  using Devices = std::optional<std::vector<std::string>>;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    return Devices{};
  }
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) {
    return make_error("stored value is not text");
  }
  // Empty text counts as no list, like null, and never reaches the JSON reader. Saving such a
  // record again writes null.
  if (text->empty()) {
    return Devices{};
  }
  return json::read<Devices>(*text);
}

// "uuid" is indexed but not listed as unique, so this schema by itself doesn't rule out two rows
// with the same one.
const TableSchema& RowTraits<User>::schema() {
  static const TableSchema kSchema{
      .name = "users",
      .columns = with_base({{"uuid", "text"},
                            {"name", "text"},
                            {"level", "integer"},
                            {"password", "text"},
                            {"is_admin", "numeric"}}),
      .soft_removal = true,
      .indexed = {"deleted_at", "uuid"},
  };
  return kSchema;
}

std::vector<SqlValue> RowTraits<User>::to_values(const User& row) {
  std::vector<SqlValue> values;
  append_base(values, row);
  values.emplace_back(sql_value(row.UUID));
  values.emplace_back(sql_value(row.Name));
  values.emplace_back(sql_value(row.Level));
  values.emplace_back(sql_value(row.Password));
  values.emplace_back(sql_value(row.IsAdmin));
  return values;
}

Status RowTraits<User>::from_values(const std::vector<SqlValue>& values, User& row) {
  ColumnReader in(schema(), values);
  // The order must be that of the schema. Swapping two text fields, such as Name and Password,
  // would raise no error, since the count and the kinds still match.
  in.base(row)(row.UUID)(row.Name)(row.Level)(row.Password)(row.IsAdmin);
  return in.status();
}

const TableSchema& RowTraits<View>::schema() {
  static const TableSchema kSchema{
      .name = "views",
      .columns = with_base({{"name", "text"},
                            {"dir_name", "text"},
                            {"version", "integer"},
                            {"device_name", "text"},
                            {"bound_devices", "text"}}),
      .soft_removal = true,
      .indexed = {"deleted_at"},
  };
  return kSchema;
}

std::vector<SqlValue> RowTraits<View>::to_values(const View& row) {
  std::vector<SqlValue> values;
  append_base(values, row);
  values.emplace_back(sql_value(row.Name));
  values.emplace_back(sql_value(row.DirName));
  values.emplace_back(sql_value(row.Version));
  values.emplace_back(sql_value(row.DeviceName));
  // Goes through bound_devices_value to become JSON text; on reading, the overload for an optional
  // list of strings undoes it.
  values.emplace_back(bound_devices_value(row.BoundDevices));
  return values;
}

Status RowTraits<View>::from_values(const std::vector<SqlValue>& values, View& row) {
  ColumnReader in(schema(), values);
  in.base(row)(row.Name)(row.DirName)(row.Version)(row.DeviceName)(row.BoundDevices);
  return in.status();
}

const TableSchema& RowTraits<ViewSettings>::schema() {
  static const TableSchema kSchema{
      .name = "view_settings",
      .columns = with_base({{"default_view_id", "integer"}}),
      .soft_removal = true,
      .indexed = {"deleted_at"},
  };
  return kSchema;
}

std::vector<SqlValue> RowTraits<ViewSettings>::to_values(const ViewSettings& row) {
  std::vector<SqlValue> values;
  append_base(values, row);
  // The fifth value, after the four of append_base, to match the five columns of the schema.
  values.emplace_back(sql_value(row.DefaultViewID));
  return values;
}

Status RowTraits<ViewSettings>::from_values(const std::vector<SqlValue>& values,
                                            ViewSettings& row) {
  ColumnReader in(schema(), values);
  in.base(row)(row.DefaultViewID);
  return in.status();
}

// Built without with_base: rows have no id, times or "deleted_at", and "key" identifies them. For
// that reason the conversions below use neither append_base nor base().
const TableSchema& RowTraits<KeyValue>::schema() {
  static const TableSchema kSchema{
      .name = "key_values",
      .columns = {{"key", "text"}, {"value", "text"}},
      .primary_key = "key",
      .unique = {"key"},
  };
  return kSchema;
}

std::vector<SqlValue> RowTraits<KeyValue>::to_values(const KeyValue& row) {
  return {sql_value(row.Key), sql_value(row.Value)};
}

Status RowTraits<KeyValue>::from_values(const std::vector<SqlValue>& values, KeyValue& row) {
  ColumnReader in(schema(), values);
  in(row.Key)(row.Value);
  return in.status();
}

}  // namespace lumivar::store
