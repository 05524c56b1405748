// The services bound to the pages of shell windows: SystemInfoService (the operating system's
// name) and KVStore (a local-storage-like key/value store kept in the key_values table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"
#include "shell/shell.h"

namespace lumivar::shell {

// The key_values table: one row per key, removed for real, kept in the table's stored order.
// Keys and values are always bound as parameters by the implementation, never spliced into SQL.
class KeyValueTable {
 public:
  virtual ~KeyValueTable() = default;
  // The value under `key`, or nothing when there is none; an error when the database fails.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Inserts the row or replaces the value of the existing one.
  virtual Status set(std::string_view key, std::string_view value) = 0;
  virtual Status remove(std::string_view key) = 0;
  virtual Status clear() = 0;
  virtual Result<std::int64_t> count() = 0;
  // Every row as (key, value), in stored order.
  virtual Result<std::vector<std::pair<std::string, std::string>>> rows() = 0;
};

// The name of the operating system this build runs on, as Go names it: "linux", "windows",
// "darwin".
std::string_view os_name();

// The six operations of KVStore. None reports an error to its caller: a database failure is
// logged and reads as "nothing there".
class KVStore {
 public:
  explicit KVStore(KeyValueTable& table) : table_(table) {}

  std::string GetItem(std::string_view key) const;
  std::string SetItem(std::string_view key, std::string_view value) const;
  void RemoveItem(std::string_view key) const;
  void Clear() const;
  std::int64_t Length() const;
  // The key of the row at `index` in stored order, as a browser's local storage answers; ""
  // when out of range.
  std::string Key(std::int64_t index) const;

 private:
  KeyValueTable& table_;
};

// The services as the shell binds them, in this order: SystemInfoService, KVStore.
BoundService bind_system_info_service();
BoundService bind_kv_store(KVStore store);

}  // namespace lumivar::shell
