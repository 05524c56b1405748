// The handle of hmi.db: opening, the schema update, and the row operations that the view library,
// the accounts and the key/value service build on.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"
#include "store/date_time.h"
#include "store/rows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumivar::store {

// The error of a lookup of one row that finds none.
inline constexpr std::string_view kRecordNotFound = "record not found";

// The error of a list write given no records.
inline constexpr std::string_view kNothingToWrite = "nothing to write";

inline bool is_record_not_found(const std::string& error) {
  return error == kRecordNotFound;
}

// One test of a query: the column equals the value (bound, never spliced); a null value tests
// IS NULL. Column names are checked against the table's schema.
struct Condition {
  template <typename T>
  Condition(std::string_view column_name, const T& column_value)
      : column(column_name), value(sql_value(column_value)) {}

  std::string column;
  SqlValue value;
};

// Conditions joined by AND, on live rows only, and the order of the result (ties by id).
struct Query {
  std::vector<Condition> where;
  std::string order_by = "id";
  bool descending = false;
  // Also removed rows. Only for checks that must see a row whatever its state (who owns an id
  // that a request names); ordinary reads never set it.
  bool include_removed = false;
};

// Tables whose rows carry the BaseModel columns and are removed softly.
template <typename Row>
concept Model = std::derived_from<Row, BaseModel> && requires {
  RowTraits<Row>::schema();
};

// Gives the time stamps written into rows; the local clock unless a test supplies one.
using Clock = std::function<DateTime()>;

// A small pool of SQLite connections in serialised mode. Each operation borrows a connection
// from its first statement to its last, so that a save that needs two statements, and the
// change count or new id read after a statement, belong to that operation and not to another
// thread's. Reads and writes borrow from pools of their own: a write waiting up to 5000 ms for
// another connection's lock (another process) holds only a writing connection, and reads go on
// meanwhile. No lock of the program's own is held across SQLite's busy wait.
class Database {
  struct Token {};

 public:
  // Connections per pool at most; an operation waits up to kBorrowTimeout for one.
  static constexpr std::size_t kReadConnections = 8;
  static constexpr std::size_t kWriteConnections = 4;
  static constexpr std::chrono::milliseconds kBorrowTimeout{10'000};

  // Opens (creating when missing) the database file and brings its schema up to date. A file
  // that is not a database, or one that cannot be opened or updated, gives an error.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path,
                                                Clock clock = {});

  Database(Token, std::filesystem::path path, sqlite3* connection, Clock clock);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Adds missing tables, columns, indexes and unique constraints; drops nothing. Runs as one
  // transaction, so a failure leaves the file as it was; takes the write lock only when
  // something is missing.
  Status migrate();

  // The live row with this id, or kRecordNotFound.
  template <Model Row>
  Result<Row> find(std::uint64_t id) {
    // No row can carry an id beyond SQLite's integers; binding one would be an error instead.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return make_error(std::string(kRecordNotFound));
    }
    return first<Row>(Query{.where = {Condition("id", id)}});
  }

  // The first live row matching the query in its order, or kRecordNotFound.
  template <Model Row>
  Result<Row> first(const Query& query = {}) {
    auto rows = select_rows(RowTraits<Row>::schema(), query, 1);
    if (!rows) {
      return Error{rows.error()};
    }
    if (rows->empty()) {
      return make_error(std::string(kRecordNotFound));
    }
    return to_row<Row>(rows->front());
  }

  // Every live row matching the query, in its order.
  template <Model Row>
  Result<std::vector<Row>> list(const Query& query = {}) {
    auto rows = select_rows(RowTraits<Row>::schema(), query, -1);
    if (!rows) {
      return Error{rows.error()};
    }
    std::vector<Row> result;
    result.reserve(rows->size());
    for (const auto& values : *rows) {
      auto row = to_row<Row>(values);
      if (!row) {
        return Error{row.error()};
      }
      result.push_back(std::move(*row));
    }
    return result;
  }

  // Id 0: inserts the row, stamping both times, and stores the new id into `row`. Otherwise
  // writes every column to the live row of that id with "updated_at" now, or, when there is no
  // live row of that id, inserts the row under that id (replacing a removed one), stamping both
  // times. On success `row` holds what was written.
  template <Model Row>
  Status save(Row& row) {
    auto values = RowTraits<Row>::to_values(row);
    if (auto saved = save_values(RowTraits<Row>::schema(), values); !saved) {
      return saved;
    }
    return RowTraits<Row>::from_values(values, row);
  }

  // Writes all records in one statement: a record with an id replaces every column but
  // "created_at" of the row of that id, removed or not (its "deleted_at" is taken from the
  // record); a record with id 0 is inserted. "updated_at" is now for all, "created_at" now for
  // inserted rows. An empty list gives kNothingToWrite. New ids are not reported back.
  template <Model Row>
  Status save_list(const std::vector<Row>& rows) {
    std::vector<std::vector<SqlValue>> values;
    values.reserve(rows.size());
    for (const auto& row : rows) {
      values.push_back(RowTraits<Row>::to_values(row));
    }
    return save_value_lists(RowTraits<Row>::schema(), values);
  }

  // Writes the named columns of `source`, and "updated_at" now, to every live row matching the
  // query. Gives the number of rows changed.
  template <Model Row>
  Result<std::int64_t> update(const Row& source, std::initializer_list<std::string_view> columns,
                              const Query& where) {
    return update_values(RowTraits<Row>::schema(), RowTraits<Row>::to_values(source),
                         std::vector<std::string_view>(columns), where);
  }

  // Soft removal: sets "deleted_at" to now on every live row matching the query (all live rows
  // when it has no conditions). Gives the number of rows removed.
  template <Model Row>
  Result<std::int64_t> remove(const Query& where) {
    return remove_rows(RowTraits<Row>::schema(), where, {});
  }

  // Soft removal of the live rows with these ids, in one statement.
  template <Model Row>
  Result<std::int64_t> remove_ids(std::span<const std::uint64_t> ids) {
    if (ids.empty()) {
      return std::int64_t{0};
    }
    return remove_rows(RowTraits<Row>::schema(), {}, ids);
  }

  // SQLite's data_version, asked of a connection kept for it alone: it changes when a write to
  // the file has been committed since the last call, through any other connection (the
  // handle's own pools included).
  Result<std::int64_t> data_version();

  // key_values. Rows there are deleted for real; the table keeps its stored order.

  // The value stored under `key`, or kRecordNotFound.
  Result<std::string> get_value(std::string_view key);
  // Inserts the row or replaces the value of the existing row (which keeps its place).
  Status set_value(std::string_view key, std::string_view value);
  // Gives the number of rows deleted (0 or 1).
  Result<std::int64_t> remove_value(std::string_view key);
  Result<std::int64_t> clear_values();
  Result<std::int64_t> count_values();
  // All rows in the table's stored order, unsorted.
  Result<std::vector<KeyValue>> list_values();

 private:
  using Values = std::vector<SqlValue>;

  template <typename Row>
  static Result<Row> to_row(const Values& values) {
    Row row;
    if (auto read = RowTraits<Row>::from_values(values, row); !read) {
      return Error{read.error()};
    }
    return row;
  }

  Result<std::vector<Values>> select_rows(const TableSchema& table, const Query& query,
                                          std::int64_t limit);
  Status save_values(const TableSchema& table, Values& values);
  Status save_value_lists(const TableSchema& table, const std::vector<Values>& rows);
  Result<std::int64_t> update_values(const TableSchema& table, const Values& source,
                                     const std::vector<std::string_view>& columns,
                                     const Query& where);
  Result<std::int64_t> remove_rows(const TableSchema& table, const Query& where,
                                   std::span<const std::uint64_t> ids);
  std::string now_text() const;

  struct Closer {
    void operator()(sqlite3* connection) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };

 public:
  class Pool;
  // A connection borrowed from a pool, given back when the lease goes.
  class Lease {
   public:
    Lease(Pool* pool, sqlite3* connection) : pool_(pool), connection_(connection) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(other.connection_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return connection_; }

   private:
    Pool* pool_;
    sqlite3* connection_;
  };

 private:
  Result<Lease> reading();
  Result<Lease> writing();

  std::filesystem::path path_;
  std::unique_ptr<Pool> readers_;
  std::unique_ptr<Pool> writers_;
  // data_version is asked of one connection of its own: its value means something only
  // compared with earlier values of the same connection.
  std::mutex version_mutex_;
  std::unique_ptr<sqlite3, Closer> version_connection_;
  // Declared after its connection, so it is finalised before the connection closes.
  std::unique_ptr<sqlite3_stmt, Finalizer> data_version_statement_;
  Clock clock_;
};

}  // namespace lumivar::store
