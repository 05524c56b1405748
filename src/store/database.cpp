// SQLite access for hmi.db: the connection, statements with bound parameters, the schema update
// and the generic row operations.
#include "store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

namespace lumivar::store {
namespace {

// Runs SQL on one SQLite file through short-lived prepared statements and two pools of
// connections, one for reading and one for writing. Opening a database checks the file and brings
// its tables up to date before the object is handed out. A row operation builds its SQL from a
// table schema, with names quoted and data bound, borrows a connection, runs, and gives the
// connection back when the lease ends. Rows travel as value lists in schema column order, so
// columns, placeholders and bound values must keep the same order. Failures come back as results.
Error sqlite_error(sqlite3* connection) {
  return make_error(sqlite3_errmsg(connection));
}

// Identifiers come from the table schemas only; quoting keeps them literal all the same.
std::string identifier(std::string_view name) {
  // A quote inside the name is doubled, which is how SQL escapes it: a"b becomes "a""b".
  std::string text = "\"";
  for (char c : name) {
    text += c;
    if (c == '"') {
      text += '"';
    }
  }
  text += '"';
  return text;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A prepared statement, finalised when it goes out of scope; statements are not cached.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* connection, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      // After a failed prepare `raw` is null and finalising it does nothing, so the connection
      // still holds the message of the prepare when it is read next.
      sqlite3_finalize(raw);
      return sqlite_error(connection);
    }
    return Statement(connection, raw);
  }

  // The list must hold one value per placeholder, in the order they appear in the SQL. SQLite
  // numbers parameters from 1, treats one left unbound as NULL and refuses an index past the last.
  Status bind(std::span<const SqlValue> values) {
    int index = 1;
    for (const auto& value : values) {
      if (auto bound = bind_one(index++, value); !bound) {
        return bound;
      }
    }
    return {};
  }

  // True while the statement yields rows.
  Result<bool> step() {
    // Anything but a row or the normal end is an error, including a lock that stayed busy past the
    // timeout.
    switch (sqlite3_step(statement_.get())) {
      case SQLITE_ROW:
        return true;
      case SQLITE_DONE:
        return false;
      default:
        return sqlite_error(connection_);
    }
  }

  // The value's stored type picks the alternative, not the column's declared type. Integers come
  // back signed, so an id bound as std::uint64_t is read as std::int64_t.
  SqlValue column(int index) {
    sqlite3_stmt* statement = statement_.get();
    switch (sqlite3_column_type(statement, index)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
      case SQLITE_FLOAT:
        return sqlite3_column_double(statement, index);
      case SQLITE_NULL:
        return nullptr;
      default: {
        // Text and blobs share this path. Taking the bytes with their length keeps embedded zero
        // bytes, and a zero-length blob, for which SQLite gives a null pointer, becomes an empty
        // string. The pointer is fetched before the size, as the size call refers to the form last
        // fetched.
        const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, index));
        const int size = sqlite3_column_bytes(statement, index);
        return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
      }
    }
  }

  int column_count() { return sqlite3_column_count(statement_.get()); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };

  Statement(sqlite3* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}

  Status bind_one(int index, const SqlValue& value) {
    sqlite3_stmt* statement = statement_.get();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* unsigned_number = std::get_if<std::uint64_t>(&value)) {
      // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest that fits.
      // 9223372036854775808 is refused here, as the cast below would store it as a negative
      // number.
      if (*unsigned_number >
          static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
        return make_error("integer " + std::to_string(*unsigned_number) +
                          " is beyond the range of SQLite integers");
      }
      rc = sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(*unsigned_number));
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else {
      const auto& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the statement does not
      // depend on how long the caller's string lives.
      rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
      return sqlite_error(connection_);
    }
    return {};
  }

  sqlite3* connection_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Runs a statement that yields no rows; gives the number of rows it changed.
Result<std::int64_t> run(sqlite3* connection, const std::string& sql,
                         std::span<const SqlValue> params = {}) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) {
    return Error{statement.error()};
  }
  if (auto bound = statement->bind(params); !bound) {
    return Error{bound.error()};
  }
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return Error{more.error()};
    }
    if (!*more) {
      break;
    }
  }
  // SQLite keeps this count per connection, so it must be read before another statement runs on
  // the same one.
  return static_cast<std::int64_t>(sqlite3_changes64(connection));
}

// Runs a query; gives its rows as values in column order.
Result<std::vector<std::vector<SqlValue>>> query_rows(sqlite3* connection, const std::string& sql,
                                                      std::span<const SqlValue> params = {}) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) {
    return Error{statement.error()};
  }
  if (auto bound = statement->bind(params); !bound) {
    return Error{bound.error()};
  }
  // The rows are copied out in full, so the result stays valid after the statement is finalised
  // and the connection has gone back to its pool. A failure midway drops the rows read so far.
  std::vector<std::vector<SqlValue>> rows;
  const int columns = statement->column_count();
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return Error{more.error()};
    }
    if (!*more) {
      return rows;
    }
    auto& row = rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      row.push_back(statement->column(i));
    }
  }
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the write lock at the
// start, so two connections that both read first cannot deadlock on upgrading their locks.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* connection) {
    if (auto begun = run(connection, "BEGIN IMMEDIATE"); !begun) {
      return Error{begun.error()};
    }
    return Transaction(connection);
  }

  // Clears the source, so that the temporary moved into the Result does not roll back the
  // transaction when it is destroyed.
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, {})) {}
  Transaction& operator=(Transaction&&) = delete;
  // Covers every early return between begin and commit. The transaction must be destroyed while
  // its connection is still leased, so declare it after the lease.
  ~Transaction() {
    if (connection_ != nullptr) {
      sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  Status commit() {
    auto done = run(std::exchange(connection_, nullptr), "COMMIT");
    if (!done) {
      return Error{done.error()};
    }
    return {};
  }

 private:
  explicit Transaction(sqlite3* connection) : connection_(connection) {}
  sqlite3* connection_;
};

Result<bool> exists_in_master(sqlite3* connection, std::string_view type, std::string_view name) {
  const SqlValue params[] = {std::string(type), std::string(name)};
  auto rows =
      query_rows(connection, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?", params);
  if (!rows) {
    return Error{rows.error()};
  }
  return !rows->empty();
}

// Existing files are matched by these names: a table notes with an indexed column title gives
// idx_notes_title. Changing the pattern would make the schema update add a second index beside the
// old one.
std::string index_name(const TableSchema& table, std::string_view column) {
  return "idx_" + std::string(table.name) + "_" + std::string(column);
}

std::string unique_name(const TableSchema& table, std::string_view column) {
  return "uni_" + std::string(table.name) + "_" + std::string(column);
}

std::string create_table_sql(const TableSchema& table) {
  std::string sql = "CREATE TABLE " + identifier(table.name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const auto& column = table.columns[i];
    if (i > 0) {
      sql += ",";
    }
    sql += identifier(column.name) + " " + std::string(column.type);
    // A soft-removal table has its key in the first column, in line with kId below. AUTOINCREMENT
    // keeps SQLite from giving out the id of a deleted row again. Other tables name their key in
    // `primary_key`, written after the columns.
    if (table.soft_removal && i == 0) {
      sql += " PRIMARY KEY AUTOINCREMENT";
    }
  }
  if (!table.primary_key.empty()) {
    sql += ",PRIMARY KEY (" + identifier(table.primary_key) + ")";
  }
  for (auto column : table.unique) {
    sql += ",CONSTRAINT " + identifier(unique_name(table, column)) + " UNIQUE (" +
           identifier(column) + ")";
  }
  sql += ")";
  return sql;
}

// The statements that create the table's missing indexes; all of them for a new table.
Status missing_indexes(sqlite3* connection, const TableSchema& table, bool new_table,
                       std::vector<std::string>& out) {
  for (auto column : table.indexed) {
    const std::string name = index_name(table, column);
    bool exists = false;
    // For a new table the CREATE TABLE is only queued at this point, so there is nothing to look
    // up and each index is queued as well.
    if (!new_table) {
      auto found = exists_in_master(connection, "index", name);
      if (!found) {
        return Error{found.error()};
      }
      exists = *found;
    }
    if (!exists) {
      out.push_back("CREATE INDEX " + identifier(name) + " ON " + identifier(table.name) + "(" +
                    identifier(column) + ")");
    }
  }
  return {};
}

// The statements that bring one existing table up to date. SQLite cannot add a constraint to an
// existing table, so a missing unique constraint becomes a unique index of the same name.
Status update_table(sqlite3* connection, const TableSchema& table, const std::string& table_sql,
                    std::vector<std::string>& out) {
  const SqlValue name[] = {std::string(table.name)};
  auto present = query_rows(connection, "SELECT name FROM pragma_table_info(?)", name);
  if (!present) {
    return Error{present.error()};
  }
  // Statements are queued in the order they will run: added columns come before the indexes, since
  // an index may be on a column added here. Names are compared in lower case because SQLite
  // ignores ASCII case in column names. Columns in the file that the schema lacks are left alone.
  for (const auto& column : table.columns) {
    const bool found = std::any_of(present->begin(), present->end(), [&](const auto& row) {
      const auto* text = std::get_if<std::string>(&row[0]);
      return text != nullptr && lowercase(*text) == lowercase(column.name);
    });
    if (!found) {
      out.push_back("ALTER TABLE " + identifier(table.name) + " ADD COLUMN " +
                    identifier(column.name) + " " + std::string(column.type));
    }
  }
  for (auto column : table.unique) {
    const std::string constraint = unique_name(table, column);
    // A constraint written in CREATE TABLE is backed by an index under SQLite's own automatic
    // name, so a search for the constraint name among the indexes would miss it. The stored table
    // text is searched first for that reason; the index lookup after it finds one added by an
    // earlier update.
    if (lowercase(table_sql).find(lowercase(constraint)) != std::string::npos) {
      continue;
    }
    auto exists = exists_in_master(connection, "index", constraint);
    if (!exists) {
      return Error{exists.error()};
    }
    if (!*exists) {
      out.push_back("CREATE UNIQUE INDEX " + identifier(constraint) + " ON " +
                    identifier(table.name) + "(" + identifier(column) + ")");
    }
  }
  return missing_indexes(connection, table, false, out);
}

// Every statement the schema update needs, in order; none for a file that is up to date.
Result<std::vector<std::string>> schema_changes(sqlite3* connection) {
  // Only reads the file and collects SQL, so it can run both outside and inside the write
  // transaction. A missing table gets its CREATE TABLE and indexes, an existing one just what it
  // lacks.
  std::vector<std::string> out;
  for (const TableSchema* table : all_tables()) {
    const SqlValue name[] = {std::string(table->name)};
    auto found = query_rows(
        connection, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", name);
    if (!found) {
      return Error{found.error()};
    }
    if (found->empty()) {
      out.push_back(create_table_sql(*table));
      if (auto indexed = missing_indexes(connection, *table, true, out); !indexed) {
        return Error{indexed.error()};
      }
      continue;
    }
    const auto* sql = std::get_if<std::string>(&found->front()[0]);
    if (auto updated = update_table(connection, *table, sql != nullptr ? *sql : std::string(), out);
        !updated) {
      return Error{updated.error()};
    }
  }
  return out;
}

// "WHERE ..." for live rows matching the conditions; appends the bound values to `params`.
Result<std::string> where_clause(const TableSchema& table, const Query& query,
                                 std::span<const std::uint64_t> ids,
                                 std::vector<SqlValue>& params) {
  std::vector<std::string> terms;
  // Rows marked as removed stay in the table, so this term is what hides them from reads and
  // updates unless the query asks for them.
  if (table.soft_removal && !query.include_removed) {
    terms.emplace_back("\"deleted_at\" IS NULL");
  }
  for (const auto& condition : query.where) {
    // A column name cannot be bound as a parameter and goes into the SQL text, so it must be one
    // the schema knows.
    if (!table.column_index(condition.column)) {
      return make_error("unknown column \"" + condition.column + "\" of " +
                        std::string(table.name));
    }
    // In SQL "= NULL" matches no row, so a null condition turns into IS NULL and adds nothing to
    // `params`.
    if (std::holds_alternative<std::nullptr_t>(condition.value)) {
      terms.push_back(identifier(condition.column) + " IS NULL");
    } else {
      terms.push_back(identifier(condition.column) + " = ?");
      params.push_back(condition.value);
    }
  }
  // An empty id list adds no term and therefore does not narrow the match. With ids 3 and 5 the
  // term is "id" IN (?,?) and the two ids are appended after the condition values.
  if (!ids.empty()) {
    std::string in = "\"id\" IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      in += i == 0 ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    terms.push_back(in + ")");
  }
  // Without terms the clause is empty and the statement covers the whole table. With the removal
  // term and one condition on a column title it reads: WHERE "deleted_at" IS NULL AND "title" = ?.
  std::string sql;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    sql += (i == 0 ? " WHERE " : " AND ") + terms[i];
  }
  return sql;
}

std::string column_list(const TableSchema& table) {
  std::string list;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    list += (i == 0 ? "" : ",") + identifier(table.columns[i].name);
  }
  return list;
}

// INSERT of `count` rows of all columns that, for an id already in the table, updates every
// column but "id" and, unless `keep_created`, "created_at".
std::string upsert_sql(const TableSchema& table, std::size_t count, bool keep_created) {
  std::string row = "(";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    row += i == 0 ? "?" : ",?";
  }
  row += ")";
  std::string sql =
      "INSERT INTO " + identifier(table.name) + " (" + column_list(table) + ") VALUES ";
  // Two rows of three columns give (?,?,?),(?,?,?), so the caller must bind six values, row after
  // row.
  for (std::size_t i = 0; i < count; ++i) {
    sql += (i == 0 ? "" : ",") + row;
  }
  sql += " ON CONFLICT(\"id\") DO UPDATE SET ";
  bool first = true;
  for (const auto& column : table.columns) {
    if (column.name == "id" || (keep_created && column.name == "created_at")) {
      continue;
    }
    // "excluded" is SQLite's name for the row that could not be inserted, so each updated column
    // takes the new value from the same row of the VALUES list.
    sql += (first ? "" : ",") + identifier(column.name) + "=excluded." + identifier(column.name);
    first = false;
  }
  return sql;
}

// Positions of the BaseModel columns in every soft-removal table.
constexpr std::size_t kId = 0;
// These positions are used to index value lists directly, so a soft-removal table must start with
// its id, creation time and update time in this order.
constexpr std::size_t kCreatedAt = 1;
constexpr std::size_t kUpdatedAt = 2;

// A zero id marks a row not saved yet. Only the unsigned alternative counts; a null or signed
// value gives false.
bool is_zero_id(const SqlValue& id) {
  const auto* number = std::get_if<std::uint64_t>(&id);
  return number != nullptr && *number == 0;
}

// Opens a connection with the settings every connection gets.
Result<sqlite3*> open_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const std::u8string name = path.u8string();
  const int rc =
      sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand out a connection even when opening fails. Its message is copied first, then
    // the handle is closed, which does nothing for null.
    Error error = raw == nullptr ? make_error(sqlite3_errstr(rc)) : sqlite_error(raw);
    sqlite3_close_v2(raw);
    return error;
  }
  // Makes a statement that meets another connection's lock wait up to 5000 ms before it fails as
  // busy. The setting belongs to the connection, so each one gets it here.
  if (auto set = run(raw, "pragma BUSY_TIMEOUT(5000)"); !set) {
    sqlite3_close_v2(raw);
    return Error{set.error()};
  }
  return raw;
}

}  // namespace

// Connections opened on demand up to a maximum, idle ones kept for the next operation.
class Database::Pool {
 public:
  Pool(std::filesystem::path path, std::size_t size) : path_(std::move(path)), size_(size) {}
  // Closes the idle connections only. Leases point back to their pool, so they must have ended
  // before it is destroyed.
  ~Pool() {
    for (sqlite3* connection : idle_) {
      sqlite3_close_v2(connection);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an open connection in as an idle one of this pool.
  void adopt(sqlite3* connection) {
    std::lock_guard lock(mutex_);
    // The adopted connection counts towards the maximum: in a pool of size 1 it is the one
    // connection, and no second is opened.
    ++open_;
    idle_.push_back(connection);
  }

  Result<Lease> borrow() {
    std::unique_lock lock(mutex_);
    // Waits until a connection is idle or there is room to open one. `open_` counts idle, lent and
    // currently opening connections, so with a size of 4, three lent and one idle the idle one is
    // taken, and with four lent the caller waits until the timeout.
    if (!free_.wait_for(lock, kBorrowTimeout, [&] { return !idle_.empty() || open_ < size_; })) {
      return make_error("no database connection became free within " +
                        std::to_string(kBorrowTimeout.count()) + " ms");
    }
    if (!idle_.empty()) {
      sqlite3* connection = idle_.back();
      idle_.pop_back();
      return Lease(this, connection);
    }
    // The place is reserved before the lock is released, so threads arriving meanwhile cannot
    // exceed the maximum. Opening may be slow, and without the lock other threads can still borrow
    // and return.
    ++open_;
    lock.unlock();
    auto opened = open_connection(path_);
    if (!opened) {
      lock.lock();
      // Gives the reserved place back and wakes one waiter, which may now try to open a connection
      // itself.
      --open_;
      free_.notify_one();
      return Error{opened.error()};
    }
    return Lease(this, *opened);
  }

  void give_back(sqlite3* connection) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(connection);
    }
    // One returned connection can serve one waiter. Notifying after the lock is released lets that
    // thread take the mutex at once.
    free_.notify_one();
  }

 private:
  const std::filesystem::path path_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<sqlite3*> idle_;
  std::size_t open_ = 0;
};

Database::Lease::~Lease() {
  // A lease without a pool holds nothing to return.
  if (pool_ != nullptr) {
    pool_->give_back(connection_);
  }
}

void Database::Closer::operator()(sqlite3* connection) const {
  sqlite3_close_v2(connection);
}

Database::Database(Token, std::filesystem::path path, sqlite3* connection, Clock clock)
    : path_(path),
      readers_(std::make_unique<Pool>(path, kReadConnections)),
      writers_(std::make_unique<Pool>(path, kWriteConnections)),
      clock_(std::move(clock)) {
  // The connection that `open` has already tested becomes the first writer. The reading pool
  // starts empty and opens its connections on demand.
  writers_->adopt(connection);
  if (!clock_) {
    clock_ = &DateTime::now;
  }
}

Database::~Database() = default;

Result<Database::Lease> Database::reading() {
  return readers_->borrow();
}

// Writers have a pool of their own, so long reads cannot use up the connections that writes need.
// The caller holds the lease in a local variable until its last statement is done, and must not
// borrow again while holding one, as it could wait for itself.
Result<Database::Lease> Database::writing() {
  return writers_->borrow();
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path, Clock clock) {
  auto opened = open_connection(path);
  if (!opened) {
    return Error{opened.error()};
  }
  // Owns the connection until the release below passes it to the writing pool, so a failed check
  // closes it.
  std::unique_ptr<sqlite3, Closer> connection(*opened);
  // SQLite reads the file only on the first statement that needs it; read now so that a file
  // that is not a database is refused here and not by the first request.
  if (auto read = query_rows(connection.get(), "SELECT count(*) FROM sqlite_master"); !read) {
    return Error{read.error()};
  }
  auto database = std::make_unique<Database>(Token{}, path, connection.release(), std::move(clock));
  if (auto migrated = database->migrate(); !migrated) {
    return Error{migrated.error()};
  }
  return database;
}

std::string Database::now_text() const {
  return format_stored(clock_());
}

Status Database::migrate() {
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  sqlite3* connection = lease->get();
  // Looked at first without a lock beyond reading, so that a file that needs nothing is not
  // locked for writing (another program may hold that lock); then again inside the write
  // transaction, as the schema may have changed in between.
  auto needed = schema_changes(connection);
  if (!needed) {
    return Error{needed.error()};
  }
  if (needed->empty()) {
    return {};
  }
  // Declared after the lease and thus destroyed before it: on an early return the rollback happens
  // before the connection goes back. SQLite's schema statements are transactional, so a failure
  // midway leaves the file's schema as it was.
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    return Error{transaction.error()};
  }
  // If another program made the same changes in between, this list is empty and an empty
  // transaction is committed.
  needed = schema_changes(connection);
  if (!needed) {
    return Error{needed.error()};
  }
  for (const std::string& statement : *needed) {
    if (auto done = run(connection, statement); !done) {
      return Error{done.error()};
    }
  }
  return transaction->commit();
}

Result<std::vector<Database::Values>> Database::select_rows(const TableSchema& table,
                                                            const Query& query,
                                                            std::int64_t limit) {
  // The name goes into the SQL text, so it is checked first. The SQL is complete before a
  // connection is borrowed, so a bad query does not occupy one.
  if (!table.column_index(query.order_by)) {
    return make_error("unknown column \"" + query.order_by + "\" of " + std::string(table.name));
  }
  std::vector<SqlValue> params;
  auto where = where_clause(table, query, {}, params);
  if (!where) {
    return Error{where.error()};
  }
  const char* direction = query.descending ? " DESC" : "";
  std::string sql = "SELECT " + column_list(table) + " FROM " + identifier(table.name) + *where +
                    " ORDER BY " + identifier(query.order_by) + direction;
  // Rows with equal sort values would otherwise come in no fixed order; the id breaks the tie in
  // the same direction, as in ORDER BY "created_at" DESC,"id" DESC.
  if (query.order_by != "id") {
    sql += std::string(",\"id\"") + direction;
  }
  // A negative limit means no limit, while 0 gives no rows.
  if (limit >= 0) {
    sql += " LIMIT " + std::to_string(limit);
  }
  auto lease = reading();
  if (!lease) {
    return Error{lease.error()};
  }
  return query_rows(lease->get(), sql, params);
}

// Inserts a row whose id is zero and otherwise updates it by id. `values` is changed in place, so
// the caller finds the stamps and a new id in it. The table must be a soft-removal one, as the
// fixed positions and "deleted_at" are used.
Status Database::save_values(const TableSchema& table, Values& values) {
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  sqlite3* connection = lease->get();
  // Read once, so a new row has equal creation and update times.
  const std::string now = now_text();
  values[kUpdatedAt] = now;
  if (is_zero_id(values[kId])) {
    // A null key makes SQLite choose the id; a literal 0 would be stored as id 0.
    values[kId] = nullptr;
    values[kCreatedAt] = now;
    std::string sql =
        "INSERT INTO " + identifier(table.name) + " (" + column_list(table) + ") VALUES (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
    }
    if (auto inserted = run(connection, sql + ")", values); !inserted) {
      return Error{inserted.error()};
    }
    // The last row id is kept per connection, and the lease keeps other threads off this one, so
    // it is the id of the insert above.
    values[kId] = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(connection));
    return {};
  }

  // The update and the insert that may follow it share one transaction, so no other writer can add
  // or remove the row between them.
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    return Error{transaction.error()};
  }
  std::string sql = "UPDATE " + identifier(table.name) + " SET ";
  // Starts at 1 to leave out the id, which is bound last for the WHERE. With five columns that
  // makes four SET values and the id, five parameters in all.
  for (std::size_t i = 1; i < table.columns.size(); ++i) {
    sql += (i == 1 ? "" : ",") + identifier(table.columns[i].name) + "=?";
  }
  sql += " WHERE \"id\" = ? AND \"deleted_at\" IS NULL";
  std::vector<SqlValue> params(values.begin() + 1, values.end());
  params.push_back(values[kId]);
  auto updated = run(connection, sql, params);
  if (!updated) {
    return Error{updated.error()};
  }
  // No live row has this id: it is either unknown or marked as removed. The upsert inserts it
  // under the given id or overwrites the removed row, taking "deleted_at" from `values` like the
  // other columns and starting a new creation time.
  if (*updated == 0) {
    values[kCreatedAt] = now;
    if (auto inserted = run(connection, upsert_sql(table, 1, false), values); !inserted) {
      return Error{inserted.error()};
    }
  }
  return transaction->commit();
}

Status Database::save_value_lists(const TableSchema& table, const std::vector<Values>& rows) {
  // An INSERT with an empty VALUES list is not valid SQL, so this case gets its own error.
  if (rows.empty()) {
    return make_error(std::string(kNothingToWrite));
  }
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  const std::string now = now_text();
  std::vector<SqlValue> params;
  params.reserve(rows.size() * table.columns.size());
  // Flattens the rows in the order of the placeholders, so each must have a value for every
  // column. Zero ids become null to get new ones, and both time columns get the current time
  // whatever the row holds. The input is not changed, so new ids are not reported back.
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i == kId && is_zero_id(row[i])) {
        params.emplace_back(nullptr);
      } else if (i == kCreatedAt || i == kUpdatedAt) {
        params.emplace_back(now);
      } else {
        params.push_back(row[i]);
      }
    }
  }
  // One statement writes the whole list, so it succeeds or fails as a unit. Rows whose id exists
  // keep their creation time; the one bound above is used for new rows only.
  auto written = run(lease->get(), upsert_sql(table, rows.size(), true), params);
  if (!written) {
    return Error{written.error()};
  }
  return {};
}

Result<std::int64_t> Database::update_values(const TableSchema& table, const Values& source,
                                             const std::vector<std::string_view>& columns,
                                             const Query& where) {
  std::vector<SqlValue> params;
  std::string sql = "UPDATE " + identifier(table.name) + " SET ";
  bool stamps_update = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto index = table.column_index(columns[i]);
    if (!index) {
      return make_error("unknown column \"" + std::string(columns[i]) + "\" of " +
                        std::string(table.name));
    }
    // When the caller names the update time itself, its value from `source` is used. Otherwise the
    // current time is added below, as assigning the column twice would be ambiguous.
    stamps_update = stamps_update || *index == kUpdatedAt;
    sql += (i == 0 ? "" : ",") + identifier(columns[i]) + "=?";
    params.push_back(source[*index]);
  }
  if (!stamps_update) {
    sql += std::string(columns.empty() ? "" : ",") + "\"updated_at\"=?";
    params.emplace_back(now_text());
  }
  // The condition values are appended after the SET values, matching the placeholders: one column
  // and a condition on the id give the new value, the time stamp, then the id.
  auto clause = where_clause(table, where, {}, params);
  if (!clause) {
    return Error{clause.error()};
  }
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  return run(lease->get(), sql + *clause, params);
}

Result<std::int64_t> Database::remove_rows(const TableSchema& table, const Query& where,
                                           std::span<const std::uint64_t> ids) {
  // The time stamp comes first because its placeholder stands in SET, ahead of those in the WHERE
  // clause. Rows are marked, not deleted. Those already marked keep their first removal time and
  // are not counted, unless the query includes removed rows.
  std::vector<SqlValue> params = {now_text()};
  auto clause = where_clause(table, where, ids, params);
  if (!clause) {
    return Error{clause.error()};
  }
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  return run(lease->get(), "UPDATE " + identifier(table.name) + " SET \"deleted_at\"=?" + *clause,
             params);
}

void Database::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Result<std::int64_t> Database::data_version() {
  // The lock covers the one connection and statement that all callers share, including their
  // creation on the first call.
  const std::lock_guard lock(version_mutex_);
  if (!version_connection_) {
    // SQLite's data_version changes on a connection when some other connection commits, and its
    // values can be compared only within the same connection. A pooled one would give unrelated
    // numbers and miss its own writes, so this connection is kept apart and does nothing else.
    auto opened = open_connection(path_);
    if (!opened) {
      return Error{opened.error()};
    }
    version_connection_.reset(*opened);
  }
  sqlite3* connection = version_connection_.get();
  if (!data_version_statement_) {
    sqlite3_stmt* raw = nullptr;
    // The statement is kept for later calls; the persistent flag tells SQLite to expect that.
    if (sqlite3_prepare_v3(connection, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return sqlite_error(connection);
    }
    data_version_statement_.reset(raw);
  }
  sqlite3_stmt* statement = data_version_statement_.get();
  if (sqlite3_step(statement) != SQLITE_ROW) {
    // The error is copied before the reset, and the reset leaves the statement ready for the next
    // call.
    Error error = sqlite_error(connection);
    sqlite3_reset(statement);
    return error;
  }
  const std::int64_t version = sqlite3_column_int64(statement, 0);
  sqlite3_reset(statement);  // ends the read, so no lock stays held
  return version;
}

Result<std::string> Database::get_value(std::string_view key) {
  auto lease = reading();
  if (!lease) {
    return Error{lease.error()};
  }
  const SqlValue params[] = {std::string(key)};
  auto rows = query_rows(lease->get(),
                         "SELECT \"value\" FROM \"key_values\" WHERE \"key\" = ? LIMIT 1", params);
  if (!rows) {
    return Error{rows.error()};
  }
  // A missing key is an error of its own, so callers can tell it from a key stored with an empty
  // value.
  if (rows->empty()) {
    return make_error(std::string(kRecordNotFound));
  }
  const auto* text = std::get_if<std::string>(&rows->front()[0]);
  return text != nullptr ? *text : std::string();
}

Status Database::set_value(std::string_view key, std::string_view value) {
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  const SqlValue params[] = {std::string(key), std::string(value)};
  auto written = run(lease->get(),
                     "INSERT INTO \"key_values\" (\"key\",\"value\") VALUES (?,?) "
                     "ON CONFLICT(\"key\") DO UPDATE SET \"value\"=excluded.\"value\"",
                     params);
  if (!written) {
    return Error{written.error()};
  }
  return {};
}

// Gives the number of rows deleted, so an unknown key yields 0 and not an error.
Result<std::int64_t> Database::remove_value(std::string_view key) {
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  const SqlValue params[] = {std::string(key)};
  return run(lease->get(), "DELETE FROM \"key_values\" WHERE \"key\" = ?", params);
}

Result<std::int64_t> Database::clear_values() {
  auto lease = writing();
  if (!lease) {
    return Error{lease.error()};
  }
  return run(lease->get(), "DELETE FROM \"key_values\"");
}

Result<std::int64_t> Database::count_values() {
  auto lease = reading();
  if (!lease) {
    return Error{lease.error()};
  }
  auto rows = query_rows(lease->get(), "SELECT count(*) FROM \"key_values\"");
  if (!rows) {
    return Error{rows.error()};
  }
  // count(*) yields exactly one integer row, even for an empty table, so neither access needs a
  // check.
  return std::get<std::int64_t>(rows->front()[0]);
}

Result<std::vector<KeyValue>> Database::list_values() {
  auto lease = reading();
  if (!lease) {
    return Error{lease.error()};
  }
  // The columns are selected in the order in which from_values reads them. Without ORDER BY the
  // order of the rows is not defined.
  auto rows = query_rows(lease->get(), "SELECT \"key\",\"value\" FROM \"key_values\"");
  if (!rows) {
    return Error{rows.error()};
  }
  std::vector<KeyValue> result;
  result.reserve(rows->size());
  for (const auto& values : *rows) {
    KeyValue row;
    // One row that cannot be converted fails the whole call; no partial list is returned.
    if (auto read = RowTraits<KeyValue>::from_values(values, row); !read) {
      return Error{read.error()};
    }
    result.push_back(std::move(row));
  }
  return result;
}

}  // namespace lumivar::store
