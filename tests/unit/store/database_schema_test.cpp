// Opening hmi.db and the schema update: the exact tables, columns, indexes and constraints, what
// happens to older files, and files that are not databases.
#include <chrono>
#include <fstream>
#include <thread>

#include "database_fixture.h"

namespace lumivar::store::testing {
namespace {

// Everything the schema consists of, in a stable order, for before/after comparisons.
Table schema_snapshot(RawConnection& raw) {
  // The stored CREATE text is part of each row, so even a rewritten definition with the same
  // columns makes two snapshots differ.
  return raw.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Types are lowered so that their spelling in the CREATE text does not matter, and cid order is
// declaration order, so a moved column fails the comparison. pk is the 1-based place in the
// primary key, or 0 outside it. The table name is pasted into the SQL unescaped, so pass plain
// literal names.
Table columns_of(RawConnection& raw, const std::string& table) {
  return raw.query("SELECT name, lower(type), pk FROM pragma_table_info('" + table +
                   "') ORDER BY cid");
}

using SchemaTest = DatabaseTest;

TEST_F(SchemaTest, EmptyDirectoryGetsTheFourTablesAndNoRows) {
  ASSERT_NE(open_database(), nullptr);
  ASSERT_TRUE(std::filesystem::exists(path_));
  RawConnection raw(path_);

  // The filter drops what SQLite creates by itself: sqlite_sequence, which AUTOINCREMENT brings,
  // and the automatic index behind the key of key_values. What remains must match exactly, so a
  // new table or index has to be added to this list.
  EXPECT_EQ(raw.query("SELECT type, name, tbl_name FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
            (Table{{"index", "idx_users_deleted_at", "users"},
                   {"index", "idx_users_uuid", "users"},
                   {"index", "idx_view_settings_deleted_at", "view_settings"},
                   {"index", "idx_views_deleted_at", "views"},
                   {"table", "key_values", "key_values"},
                   {"table", "users", "users"},
                   {"table", "view_settings", "view_settings"},
                   {"table", "views", "views"}}));

  const Table base = {{"id", "integer", "1"},
                      {"created_at", "datetime", "0"},
                      {"updated_at", "datetime", "0"},
                      {"deleted_at", "datetime", "0"}};
  // Own columns follow the four shared ones, and the order counts because the tables are compared
  // row by row.
  auto with_base = [&](Table own) {
    Table all = base;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  EXPECT_EQ(columns_of(raw, "users"), with_base({{"uuid", "text", "0"},
                                                 {"name", "text", "0"},
                                                 {"level", "integer", "0"},
                                                 {"password", "text", "0"},
                                                 {"is_admin", "numeric", "0"}}));
  EXPECT_EQ(columns_of(raw, "views"), with_base({{"name", "text", "0"},
                                                 {"dir_name", "text", "0"},
                                                 {"version", "integer", "0"},
                                                 {"device_name", "text", "0"},
                                                 {"bound_devices", "text", "0"}}));
  EXPECT_EQ(columns_of(raw, "view_settings"), with_base({{"default_view_id", "integer", "0"}}));
  // key_values has no id or time columns; its text key is the primary key itself.
  EXPECT_EQ(columns_of(raw, "key_values"), (Table{{"key", "text", "1"}, {"value", "text", "0"}}));

  for (const char* table : {"users", "views", "view_settings"}) {
    const auto sql =
        raw.query(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'")[0][0];
    EXPECT_NE(sql.find("\"id\" integer PRIMARY KEY AUTOINCREMENT"), std::string::npos) << sql;
  }
  EXPECT_EQ(raw.query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                      "AND name LIKE 'idx_%' ORDER BY name"),
            (Table{{"idx_users_deleted_at", "users"},
                   {"idx_users_uuid", "users"},
                   {"idx_view_settings_deleted_at", "view_settings"},
                   {"idx_views_deleted_at", "views"}}));
  EXPECT_EQ(raw.query("SELECT name FROM pragma_index_info('idx_users_uuid')"), (Table{{"uuid"}}));
  EXPECT_EQ(raw.query("SELECT name FROM pragma_index_info('idx_views_deleted_at')"),
            (Table{{"deleted_at"}}));

  // The key is both the primary key and under the named unique constraint (SQLite serves both
  // with the primary key's index).
  const auto kv_sql = raw.query("SELECT sql FROM sqlite_master WHERE name = 'key_values'")[0][0];
  // SQLite keeps the CREATE statement as it was written, so these searches depend on its quotes,
  // case and spacing.
  EXPECT_NE(kv_sql.find("PRIMARY KEY (\"key\")"), std::string::npos) << kv_sql;
  EXPECT_NE(kv_sql.find("CONSTRAINT \"uni_key_values_key\" UNIQUE (\"key\")"), std::string::npos)
      << kv_sql;

  // Creating the schema must not seed rows either.
  for (const char* table : {"users", "views", "view_settings", "key_values"}) {
    EXPECT_EQ(raw.query(std::string("SELECT count(*) FROM ") + table), (Table{{"0"}})) << table;
  }
}

TEST_F(SchemaTest, OpeningAgainLeavesTheFileUntouched) {
  {
    // The block ends this connection before the bytes are read; the saved row makes the comparison
    // cover data as well as schema.
    auto db = open_database();
    ASSERT_NE(db, nullptr);
    View view;
    view.Name = "Panel";
    ASSERT_TRUE(db->save(view).ok());
  }
  const std::string before = file_bytes();
  {
    auto db = open_database();
    ASSERT_NE(db, nullptr);
    // An explicit update on top of the one at opening, on a file that already has everything.
    ASSERT_TRUE(db->migrate().ok());
  }
  // Comparing bytes is stricter than comparing query results: a write that put back the same rows
  // would still be likely to show, for instance in the change counter of the file header.
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(SchemaTest, OlderFileGainsMissingPartsAndKeepsItsRows) {
  {
    RawConnection raw(path_);
    // This users table lacks password, is_admin and both indexes, key_values lacks its named
    // unique constraint, and views and view_settings do not exist. The table extra is not part of
    // the schema at all.
    raw.exec(
        "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
        "updated_at datetime, deleted_at datetime, uuid text, name text, level integer);"
        "INSERT INTO users (created_at, updated_at, uuid, name, level) VALUES "
        "('2024-05-01 08:00:00+08:00', '2024-05-01 08:00:00+08:00', 'dev-1', 'op', 3);"
        "CREATE TABLE key_values (key text, value text, PRIMARY KEY (key));"
        "INSERT INTO key_values VALUES ('theme', 'dark');"
        "CREATE TABLE extra (x text);"
        "INSERT INTO extra VALUES ('kept');");
  }
  auto db = open_database();
  ASSERT_NE(db, nullptr);
  RawConnection raw(path_);

  // The two added columns come last, which is also their place in a new file, so old and new files
  // end up with the same column order.
  EXPECT_EQ(columns_of(raw, "users"), (Table{{"id", "integer", "1"},
                                             {"created_at", "datetime", "0"},
                                             {"updated_at", "datetime", "0"},
                                             {"deleted_at", "datetime", "0"},
                                             {"uuid", "text", "0"},
                                             {"name", "text", "0"},
                                             {"level", "integer", "0"},
                                             {"password", "text", "0"},
                                             {"is_admin", "numeric", "0"}}));
  EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'users' "
                      "ORDER BY name"),
            (Table{{"idx_users_deleted_at"}, {"idx_users_uuid"}}));
  // Origin 'c' marks indexes made by CREATE INDEX, as opposed to 'u' for a UNIQUE constraint and
  // 'pk' for a primary key. An upgraded file thus holds under this name an index, where a new file
  // has a constraint inside the table.
  EXPECT_EQ(raw.query("SELECT name FROM pragma_index_list('key_values') WHERE origin = 'c'"),
            (Table{{"uni_key_values_key"}}));
  EXPECT_EQ(raw.query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('views', 'view_settings')"),
            (Table{{"2"}}));
  EXPECT_EQ(raw.query("SELECT x FROM extra"), (Table{{"kept"}}));

  // The row was inserted without an id into an empty table, so SQLite numbered it 1.
  auto user = db->find<User>(1);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user->UUID, "dev-1");
  EXPECT_EQ(user->Level, 3U);
  // The row is older than the password and is_admin columns, so nobody gave them a value; they
  // must read as empty and false instead of making find fail.
  EXPECT_EQ(user->Password, "");
  EXPECT_FALSE(user->IsAdmin);
  // The +08:00 offset comes back as stored and is not turned into UTC.
  EXPECT_EQ(format_stored(user->CreatedAt), "2024-05-01 08:00:00+08:00");
  EXPECT_EQ(db->get_value("theme").value(), "dark");

  // Once up to date, a further update changes neither the schema nor the rows.
  const Table schema = schema_snapshot(raw);
  const Table users = raw.query("SELECT * FROM users");
  const Table pairs = raw.query("SELECT * FROM key_values");
  ASSERT_TRUE(db->migrate().ok());
  // Drops the first connection before the second one opens, so both ways to a repeated update are
  // covered: the direct call and a fresh opening. The raw connection stays open throughout and
  // sees the results of both.
  db.reset();
  db = open_database();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(schema_snapshot(raw), schema);
  EXPECT_EQ(raw.query("SELECT * FROM users"), users);
  EXPECT_EQ(raw.query("SELECT * FROM key_values"), pairs);
}

TEST_F(SchemaTest, FileThatIsNotADatabaseIsRefusedAtOpen) {
  // Five bytes are too short for the 100-byte header, and 4096 bytes of x have the wrong start.
  // The third has the right 16-byte signature followed by 4080 bytes of junk, so checking the
  // signature alone would not be enough. Its length is passed explicitly because the signature
  // ends in a NUL.
  const std::string contents[] = {
      "hello",
      std::string(4096, 'x'),
      std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f'),
  };
  for (const auto& content : contents) {
    {
      // Truncation replaces the previous content, and the block closes the stream so that
      // everything is on file before the opening.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << content;
    }
    auto opened = Database::open(path_);
    ASSERT_FALSE(opened.ok()) << content.size() << " bytes opened";
    // This is SQLite's own text for SQLITE_NOTADB, so it reaches the caller unchanged.
    EXPECT_EQ(opened.error(), "file is not a database");
    // A refused file keeps its content; it must not be replaced by an empty database.
    EXPECT_EQ(file_bytes(), content);
  }
}

TEST_F(SchemaTest, UnreachablePathIsAnError) {
  // SQLite creates a missing file but not a missing directory, so the opening fails.
  auto opened = Database::open(dir_ / "missing" / "hmi.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "unable to open database file");
}

TEST_F(SchemaTest, WritesWaitForAnotherConnectionsLock) {
  // Opened before the lock is taken, so that only the write below has to wait.
  auto db = open_database();
  ASSERT_NE(db, nullptr);
  RawConnection holder(path_);
  holder.exec("BEGIN EXCLUSIVE");
  // Without a busy timeout the write below would fail at once with "database is locked".
  std::thread release([&holder] {
    // Holds the lock long enough for the main thread to reach its write. The test needs a busy
    // timeout well above these 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.exec("COMMIT");
  });
  auto written = db->set_value("k", "v");
  // Joined before the result is checked, because destroying a joinable std::thread ends the
  // process, and the thread still refers to holder.
  release.join();
  EXPECT_TRUE(written.ok()) << written.error();
}

}  // namespace
}  // namespace lumivar::store::testing
