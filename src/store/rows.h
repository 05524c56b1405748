// The rows of hmi.db: record types with their JSON members, the schema of their tables, and how
// each record maps to the values of its columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/result.h"
#include "json/binding.h"
#include "store/date_time.h"

namespace lumivar::store {

// A column value as it is bound to a statement or read from one. Unsigned numbers stay apart
// so that binding can refuse those beyond SQLite's signed 64-bit range instead of wrapping.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string>;

// The column value of a plain C++ value: bool as 1 or 0, date-times in their stored text form.
template <typename T>
SqlValue sql_value(const T& value) {
  if constexpr (std::is_same_v<T, SqlValue>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::int64_t{value ? 1 : 0};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return format_stored(value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no column form for type");
    return std::string(std::string_view(value));
  }
}

// The columns shared by users, views and view_settings, which lead each of these tables.
struct BaseModel {
  std::uint64_t ID = 0;
  DateTime CreatedAt;
  DateTime UpdatedAt;
  std::optional<DateTime> DeletedAt;  // empty while the row is live

  static constexpr auto json_members = json::members(
      json::member("id", &BaseModel::ID), json::member("created_at", &BaseModel::CreatedAt),
      json::member("updated_at", &BaseModel::UpdatedAt),
      json::member("deleted_at", &BaseModel::DeletedAt));

  friend bool operator==(const BaseModel&, const BaseModel&) = default;
};

// An account of one device (table users).
struct User : BaseModel {
  std::string UUID;  // the device id
  std::string Name;
  std::uint64_t Level = 0;
  std::string Password;  // stored form
  bool IsAdmin = false;

  static constexpr auto json_members = json::extend(
      BaseModel::json_members, json::member("uuid", &User::UUID), json::member("name", &User::Name),
      json::member("level", &User::Level), json::member("password", &User::Password),
      json::member("is_admin", &User::IsAdmin));

  friend bool operator==(const User&, const User&) = default;
};

// An imported view (table views).
struct View : BaseModel {
  std::string Name;
  std::string DirName;
  std::int64_t Version = 0;
  std::string DeviceName;
  std::optional<std::vector<std::string>> BoundDevices;  // empty when never set

  static constexpr auto json_members = json::extend(
      BaseModel::json_members, json::member("name", &View::Name),
      json::member("dir_name", &View::DirName), json::member("version", &View::Version),
      json::member("device_name", &View::DeviceName),
      json::member("bound_devices", &View::BoundDevices));

  friend bool operator==(const View&, const View&) = default;
};

// The default-view choice (table view_settings).
struct ViewSettings : BaseModel {
  std::uint64_t DefaultViewID = 0;  // 0: none

  static constexpr auto json_members = json::extend(
      BaseModel::json_members, json::member("default_view_id", &ViewSettings::DefaultViewID));

  friend bool operator==(const ViewSettings&, const ViewSettings&) = default;
};

// One entry of the pages' key/value store (table key_values).
struct KeyValue {
  std::string Key;
  std::string Value;

  static constexpr auto json_members =
      json::members(json::member("key", &KeyValue::Key), json::member("value", &KeyValue::Value));

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct ColumnSchema {
  std::string_view name;
  std::string_view type;  // declared type
};

// What the schema update needs to know about one table. Index and constraint names follow
// from the table and column names: idx_<table>_<column>, uni_<table>_<column>.
struct TableSchema {
  std::string_view name{};
  std::vector<ColumnSchema> columns{};  // in table order
  // The BaseModel columns lead the table: "id" is the auto-increment key, rows are removed by
  // setting "deleted_at", and reads see live rows only.
  bool soft_removal = false;
  std::string_view primary_key{};  // tables without the auto-increment id
  std::vector<std::string_view> indexed{};
  std::vector<std::string_view> unique{};

  std::optional<std::size_t> column_index(std::string_view column) const;
};

// The tables in the order in which the schema update visits them.
std::span<const TableSchema* const> all_tables();

// Maps a record type to its table. Values are in table column order.
template <typename Row>
struct RowTraits;

template <>
struct RowTraits<User> {
  static const TableSchema& schema();
  static std::vector<SqlValue> to_values(const User& row);
  static Status from_values(const std::vector<SqlValue>& values, User& row);
};

template <>
struct RowTraits<View> {
  static const TableSchema& schema();
  static std::vector<SqlValue> to_values(const View& row);
  static Status from_values(const std::vector<SqlValue>& values, View& row);
};

template <>
struct RowTraits<ViewSettings> {
  static const TableSchema& schema();
  static std::vector<SqlValue> to_values(const ViewSettings& row);
  static Status from_values(const std::vector<SqlValue>& values, ViewSettings& row);
};

template <>
struct RowTraits<KeyValue> {
  static const TableSchema& schema();
  static std::vector<SqlValue> to_values(const KeyValue& row);
  static Status from_values(const std::vector<SqlValue>& values, KeyValue& row);
};

// The stored text of a bound-devices list: a compact JSON array of strings, NULL when absent.
SqlValue bound_devices_value(const std::optional<std::vector<std::string>>& devices);

// Reads a bound-devices column; NULL and empty text read as an absent list.
Result<std::optional<std::vector<std::string>>> read_bound_devices(const SqlValue& value);

}  // namespace lumivar::store
