// KVStore's table on the process's database handle (hmi.db). Header-only so that the shell's
// library does not link the database; the entry point, which links both, includes it.
#pragma once

#include "shell/services.h"
#include "store/database.h"

namespace lumivar::shell {

// Keeps string keys and values in the database behind the KeyValueTable interface. Each method
// makes one database call and turns its outcome into the interface's result types, passing
// database errors on as they are. The exception is a lookup that finds no record, which counts as
// success with no value.
class DatabaseKeyValues final : public KeyValueTable {
 public:
  explicit DatabaseKeyValues(store::Database& database) : database_(database) {}

  Result<std::optional<std::string>> get(std::string_view key) override {
    auto value = database_.get_value(key);
    if (!value) {
      if (store::is_record_not_found(value.error())) {
        // An empty optional tells an absent key from a stored empty string.
        return std::optional<std::string>();
      }
      return Error{value.error()};
    }
    return std::optional<std::string>(std::move(*value));
  }

  Status set(std::string_view key, std::string_view value) override {
    return database_.set_value(key, value);
  }

  Status remove(std::string_view key) override {
    auto removed = database_.remove_value(key);
    return removed ? Status() : Status(Error{removed.error()});
  }

  Status clear() override {
    auto cleared = database_.clear_values();
    return cleared ? Status() : Status(Error{cleared.error()});
  }

  Result<std::int64_t> count() override { return database_.count_values(); }

  Result<std::vector<std::pair<std::string, std::string>>> rows() override {
    auto rows = database_.list_values();
    if (!rows) {
      return Error{rows.error()};
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      // The rows belong to this call's own result, so their strings can be moved out.
      out.emplace_back(std::move(row.Key), std::move(row.Value));
    }
    return out;
  }

 private:
  // Borrowed, not owned: the database must outlive this object.
  store::Database& database_;
};

}  // namespace lumivar::shell
