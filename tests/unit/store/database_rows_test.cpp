// Row operations on hmi.db: stored forms, live-row reads, soft removal, the save rules, queries
// with bound values, the key/value table, and use from several threads.
#include <set>
#include <thread>

#include "database_fixture.h"

namespace lumivar::store::testing {
namespace {

class RowsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db_ = open_database();
    ASSERT_NE(db_, nullptr);
    // A second connection that goes around the store's code. It is opened after the database so
    // that the file and its tables already exist.
    raw_ = std::make_unique<RawConnection>(path_);
  }

  void TearDown() override {
    // Both connections are closed before the base class removes the directory that holds their
    // file.
    raw_.reset();
    db_.reset();
    DatabaseTest::TearDown();
  }

  // The ID is left at its default, so the first save inserts the row and writes the new ID back
  // into it. The password follows from the name, "pw-alice" for "alice", which lets raw queries
  // state it without repeating it here.
  static User user(std::string uuid, std::string name, std::uint64_t level, bool admin = false) {
    User row;
    row.UUID = std::move(uuid);
    row.Name = std::move(name);
    row.Level = level;
    row.Password = "pw-" + row.Name;
    row.IsAdmin = admin;
    return row;
  }

  // The name also serves as the directory name, so a query on "dir_name" can find the row by the
  // same text.
  static View view(const std::string& name) {
    View row;
    row.Name = name;
    row.DirName = name;
    row.Version = 3;
    row.DeviceName = "PLC";
    return row;
  }

  std::unique_ptr<Database> db_;
  std::unique_ptr<RawConnection> raw_;
};

TEST_F(RowsTest, InsertAssignsIdsAndStampsBothTimes) {
  User first = user("dev-1", "alice", 5);
  User second = user("dev-1", "bob", 6);
  ASSERT_TRUE(db_->save(first).ok());
  ASSERT_TRUE(db_->save(second).ok());
  EXPECT_EQ(first.ID, 1U);
  EXPECT_EQ(second.ID, 2U);
  // The clock gives a new time on each call, so equal times show that an insert reads it once and
  // uses that value for both columns.
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  EXPECT_FALSE(first.CreatedAt.is_zero());
  EXPECT_FALSE(first.DeletedAt.has_value());

  // Reads the columns as SQLite holds them: times in their stored text form, an unset removal time
  // as NULL, and false as the integer 0, not as text.
  EXPECT_EQ(raw_->query("SELECT id, created_at, updated_at, deleted_at, uuid, name, level, "
                        "password, is_admin, typeof(is_admin) FROM users WHERE id = 1"),
            (Table{{"1", format_stored(first.CreatedAt), format_stored(first.CreatedAt), "NULL",
                    "dev-1", "alice", "5", "pw-alice", "0", "integer"}}));
  auto found = db_->find<User>(2);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, second);
}

TEST_F(RowsTest, EveryValueReadsBackEqual) {
  User admin = user("设备-1", "超级管理员", 99, true);
  admin.Password = "with 'quote' and \"double\"";
  View plain = view("Panel");
  View listed = view("Panel.new");
  listed.BoundDevices = std::vector<std::string>{"A1", "B2", "quo\"te", "设备"};
  // The smallest 64-bit value. It is written as a subtraction because 9223372036854775808 does not
  // fit a signed 64-bit literal, even with a minus sign in front.
  listed.Version = -9223372036854775807 - 1;
  View empty_list = view("Empty");
  // An empty list is not the same as no list. The raw query below shows the first stored as "[]"
  // and the second as NULL, and both must read back as what they were.
  empty_list.BoundDevices = std::vector<std::string>{};
  ViewSettings settings;
  settings.DefaultViewID = 2;
  ASSERT_TRUE(db_->save(admin).ok());
  ASSERT_TRUE(db_->save(plain).ok());
  ASSERT_TRUE(db_->save(listed).ok());
  ASSERT_TRUE(db_->save(empty_list).ok());
  ASSERT_TRUE(db_->save(settings).ok());

  EXPECT_EQ(db_->find<User>(admin.ID).value(), admin);
  EXPECT_EQ(db_->find<View>(plain.ID).value(), plain);
  EXPECT_EQ(db_->find<View>(listed.ID).value(), listed);
  EXPECT_EQ(db_->find<View>(empty_list.ID).value(), empty_list);
  EXPECT_EQ(db_->find<ViewSettings>(settings.ID).value(), settings);
  EXPECT_EQ(raw_->query("SELECT bound_devices FROM views ORDER BY id"),
            (Table{{"NULL"}, {R"(["A1","B2","quo\"te","设备"])"}, {"[]"}}));
  EXPECT_EQ(raw_->query("SELECT is_admin FROM users"), (Table{{"1"}}));
}

TEST_F(RowsTest, ReadsRowsWrittenInEveryAcceptedForm) {
  // Covers time texts with a "T", without seconds, without a time of day and without an offset. A
  // missing part counts as zero and a missing offset as UTC, so '2025-01-07 09:15' reads as
  // 09:15:00+00:00. For bound_devices an empty text, NULL and the JSON text null all mean no list.
  raw_->exec(
      "INSERT INTO views (id, created_at, updated_at, deleted_at, name, dir_name, version, "
      "device_name, bound_devices) VALUES "
      "(1, '2025-01-07T09:15:02.123456789+08:00', '2025-01-07 09:15', NULL, 'a', 'a', 1, 'd', ''),"
      "(2, '2025-01-07', '2025-01-07 09:15:02.5', NULL, 'b', 'b', 2, 'd', NULL),"
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'null')");
  auto views = db_->list<View>();
  ASSERT_TRUE(views.ok()) << views.error();
  ASSERT_EQ(views->size(), 3U);
  const auto& first = (*views)[0];
  EXPECT_EQ(first.CreatedAt, stored("2025-01-07 09:15:02.123456789+08:00"));
  EXPECT_EQ(first.UpdatedAt, stored("2025-01-07 09:15:00+00:00"));
  EXPECT_FALSE(first.BoundDevices.has_value());
  EXPECT_EQ((*views)[1].CreatedAt, stored("2025-01-07 00:00:00+00:00"));
  EXPECT_EQ((*views)[1].UpdatedAt, stored("2025-01-07 09:15:02.5+00:00"));
  View blank;
  // A row of NULLs reads as a default View that has only its ID set, not as an error.
  blank.ID = 3;
  EXPECT_EQ((*views)[2], blank);
}

TEST_F(RowsTest, UnreadableStoredValuesAreErrorsNamingTheColumn) {
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE users SET level = -1", "\"level\""},
      {"UPDATE users SET level = 'many'", "\"level\""},
      {"UPDATE users SET created_at = '07.01.2025'", "\"created_at\""},
      {"UPDATE users SET created_at = 1736212502", "\"created_at\""},
      {"UPDATE users SET is_admin = 'yes'", "\"is_admin\""},
  };
  User row = user("d", "n", 1);
  ASSERT_TRUE(db_->save(row).ok());
  for (const auto& [sql, column] : cases) {
    // Puts all three columns back to readable values first. Otherwise the damage of an earlier
    // case would still be there and the error could name the wrong column.
    raw_->exec("UPDATE users SET level = 1, created_at = NULL, is_admin = 0");
    raw_->exec(sql);
    auto found = db_->find<User>(row.ID);
    ASSERT_FALSE(found.ok()) << sql;
    EXPECT_NE(found.error().find(column), std::string::npos) << found.error();
  }
  // The stored list must be a complete JSON array of texts. An object, an array holding a number,
  // a cut-off array and a bare text are each refused.
  for (const char* stored : {"{}", "[1]", "[\"a\"", "\"a\""}) {
    EXPECT_FALSE(read_bound_devices(std::string(stored)).ok()) << stored;
  }
}

TEST_F(RowsTest, MissingRowsAreRecordNotFound) {
  EXPECT_EQ(db_->find<View>(1).error(), "record not found");
  // An ID above SQLite's largest integer is simply not found when reading, while saving under such
  // an ID is an error of its own.
  EXPECT_EQ(db_->find<View>(UINT64_MAX).error(), "record not found");
  EXPECT_EQ(db_->first<ViewSettings>().error(), "record not found");
  EXPECT_EQ(db_->first<User>(Query{.where = {{"uuid", "nobody"}}}).error(), "record not found");
  EXPECT_TRUE(is_record_not_found(db_->find<User>(7).error()));
  auto none = db_->list<View>();
  // A list without matches succeeds and is empty; only find and first turn a missing row into an
  // error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(RowsTest, RemovedRowsStayInTheFileButNoReadSeesThem) {
  View kept = view("Kept");
  View gone = view("Gone");
  ASSERT_TRUE(db_->save(kept).ok());
  ASSERT_TRUE(db_->save(gone).ok());
  const std::uint64_t ids[] = {gone.ID};
  // The result counts the live rows that were marked. The same call at the end of this test gives
  // 0, because the row is no longer live.
  EXPECT_EQ(db_->remove_ids<View>(ids).value(), 1);

  EXPECT_EQ(db_->find<View>(gone.ID).error(), "record not found");
  EXPECT_EQ(db_->first<View>(Query{.where = {{"dir_name", "Gone"}}}).error(), "record not found");
  auto live = db_->list<View>();
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1U);
  EXPECT_EQ(live->front().ID, kept.ID);
  // Updating a removed row is no error. It matches nothing, reports 0 and leaves the stored name
  // and update time alone, as the raw query below confirms.
  EXPECT_EQ(db_->update(gone, {"name"}, Query{.where = {{"id", gone.ID}}}).value(), 0);

  // The row keeps its id and values; only "deleted_at" is set, to the removal time.
  EXPECT_EQ(raw_->query("SELECT id, name, deleted_at IS NOT NULL, updated_at FROM views "
                        "WHERE id = 2"),
            (Table{{"2", "Gone", "1", format_stored(gone.UpdatedAt)}}));
  // The two saves took ticks 0 and 1 and the removal took tick 2. The second remove_ids call must
  // not replace this time with a later one.
  EXPECT_EQ(raw_->query("SELECT deleted_at FROM views WHERE id = 2"),
            (Table{{format_stored(tick(2))}}));
  EXPECT_EQ(db_->remove_ids<View>(ids).value(), 0);
}

TEST_F(RowsTest, RemoveByQueryTouchesOnlyMatchingLiveRows) {
  std::vector<User> rows = {user("d1", "root", 99, true), user("d1", "a", 1), user("d1", "b", 2),
                            user("d2", "c", 1)};
  for (auto& row : rows) {
    ASSERT_TRUE(db_->save(row).ok());
  }
  // Both conditions must hold. "root" has the right uuid but is an admin, and "c" belongs to
  // another uuid, so only "a" and "b" go.
  auto removed = db_->remove<User>(Query{.where = {{"uuid", "d1"}, {"is_admin", false}}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(raw_->query("SELECT name FROM users WHERE deleted_at IS NULL ORDER BY id"),
            (Table{{"root"}, {"c"}}));
}

TEST_F(RowsTest, SaveWithIdUpdatesTheLiveRow) {
  View row = view("Panel");
  ASSERT_TRUE(db_->save(row).ok());
  const DateTime created = row.CreatedAt;
  row.Name = "Renamed";
  row.BoundDevices = std::vector<std::string>{"A1"};
  ASSERT_TRUE(db_->save(row).ok());
  EXPECT_EQ(row.CreatedAt, created);
  // The insert took tick 0 and this save tick 1. Only the update time moves on; the creation time
  // stays, and the table still holds a single row.
  EXPECT_EQ(row.UpdatedAt, tick(1));
  EXPECT_EQ(db_->find<View>(row.ID).value(), row);
  EXPECT_EQ(raw_->query("SELECT count(*) FROM views"), (Table{{"1"}}));
}

TEST_F(RowsTest, SaveWithIdOfNoLiveRowInsertsUnderThatId) {
  View removed = view("Old");
  ASSERT_TRUE(db_->save(removed).ok());
  const std::uint64_t ids[] = {removed.ID};
  ASSERT_TRUE(db_->remove_ids<View>(ids).ok());

  View replacement = view("New");
  replacement.ID = removed.ID;
  // A creation time set by the caller does not survive the insert. The saves and the removal took
  // ticks 0 and 1, so the replacement gets tick 2 for both times.
  replacement.CreatedAt = stored("2020-01-01 00:00:00+00:00");
  ASSERT_TRUE(db_->save(replacement).ok());
  EXPECT_EQ(replacement.CreatedAt, tick(2));
  EXPECT_EQ(replacement.UpdatedAt, tick(2));
  EXPECT_EQ(db_->find<View>(removed.ID).value(), replacement);
  // The new row takes the place of the removed one under ID 1, with the removal mark gone, so
  // nothing of "Old" remains.
  EXPECT_EQ(raw_->query("SELECT id, name, deleted_at FROM views"), (Table{{"1", "New", "NULL"}}));

  View far = view("Far");
  far.ID = 42;
  ASSERT_TRUE(db_->save(far).ok());
  View next = view("Next");
  ASSERT_TRUE(db_->save(next).ok());
  // New IDs go on from the largest one in the table, so a row saved under 42 makes the next insert
  // 43.
  EXPECT_EQ(next.ID, 43U);
  EXPECT_EQ(db_->find<View>(42).value().Name, "Far");
}

TEST_F(RowsTest, SaveRefusesIdsBeyondSqliteIntegers) {
  View row = view("Huge");
  // SQLite integers are signed 64-bit, so this value cannot be stored as an ID. The save must fail
  // before it writes, with the ID in the message.
  row.ID = UINT64_MAX;
  auto saved = db_->save(row);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("18446744073709551615"), std::string::npos) << saved.error();
  EXPECT_EQ(raw_->query("SELECT count(*) FROM views"), (Table{{"0"}}));
}

TEST_F(RowsTest, SaveListReplacesRevivesAndInserts) {
  EXPECT_EQ(db_->save_list(std::vector<User>{}).error(), "nothing to write");

  User live = user("d1", "live", 1);
  User removed = user("d1", "removed", 2);
  ASSERT_TRUE(db_->save(live).ok());
  ASSERT_TRUE(db_->save(removed).ok());
  ASSERT_TRUE(db_->remove<User>(Query{.where = {{"id", removed.ID}}}).ok());

  User changed = live;
  changed.Name = "renamed";
  changed.CreatedAt = stored("2020-01-01 00:00:00+00:00");  // not written by a list save
  User revived = removed;
  revived.Password = "";
  // Removing by query changed only the file; the copy in memory never got a removal time. Saving
  // that copy therefore clears the mark in the file and brings the row back.
  ASSERT_TRUE(revived.DeletedAt == std::nullopt);
  User added = user("d1", "new", 3);
  User kept_removed = user("d1", "stays removed", 4);
  // No row has ID 9, so this one is inserted under it, and with a removal time already set it
  // enters the table as a removed row.
  kept_removed.ID = 9;
  kept_removed.DeletedAt = tick(0);
  ASSERT_TRUE(db_->save_list(std::vector<User>{changed, revived, added, kept_removed}).ok());

  const std::string created_live = format_stored(live.CreatedAt);
  const std::string created_removed = format_stored(removed.CreatedAt);
  // Two saves and a removal took ticks 0 to 2, and the whole list shares tick 3. Rows already in
  // the file keep their creation time and get tick 3 as update time; the two inserted rows get it
  // for both.
  const std::string now = format_stored(tick(3));
  EXPECT_EQ(raw_->query("SELECT id, name, password, created_at, updated_at, deleted_at "
                        "FROM users ORDER BY id"),
            (Table{{"1", "renamed", "pw-live", created_live, now, "NULL"},
                   {"2", "removed", "", created_removed, now, "NULL"},
                   {"3", "new", "pw-new", now, now, "NULL"},
                   {"9", "stays removed", "pw-stays removed", now, now, format_stored(tick(0))}}));
}

TEST_F(RowsTest, UpdateWritesOnlyTheNamedColumns) {
  View row = view("Panel");
  ASSERT_TRUE(db_->save(row).ok());
  View edited = row;
  edited.Name = "ignored";
  edited.DirName = "ignored";
  edited.BoundDevices = std::vector<std::string>{"A1", "B2"};
  // Three fields differ from the stored row, but only the named column is written. The update time
  // is the exception: it moves to tick 1 without being named.
  auto changed = db_->update(edited, {"bound_devices"}, Query{.where = {{"id", row.ID}}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 1);
  auto stored = db_->find<View>(row.ID).value();
  EXPECT_EQ(stored.Name, "Panel");
  EXPECT_EQ(stored.DirName, "Panel");
  EXPECT_EQ(stored.BoundDevices, edited.BoundDevices);
  EXPECT_EQ(stored.UpdatedAt, tick(1));
  EXPECT_EQ(stored.CreatedAt, row.CreatedAt);

  // No matching row is a success with a count of 0, while a column name the table does not have is
  // an error.
  EXPECT_EQ(db_->update(edited, {"bound_devices"}, Query{.where = {{"id", 99}}}).value(), 0);
  EXPECT_FALSE(db_->update(edited, {"bogus"}, Query{.where = {{"id", row.ID}}}).ok());
}

TEST_F(RowsTest, QueryValuesAreBoundNeverSpliced) {
  // Pasted into the SQL text, this value would close the quotes and make the condition true for
  // each of the three rows. As a bound value it matches only the row that holds exactly this text.
  const std::string hostile = "x' OR '1'='1";
  std::vector<User> rows = {user("x", "plain", 1), user(hostile, "hostile", 1),
                            user("y\"; DROP TABLE users; --", "dropper", 1)};
  for (auto& row : rows) {
    ASSERT_TRUE(db_->save(row).ok());
  }
  auto matched = db_->list<User>(Query{.where = {{"uuid", hostile}}});
  ASSERT_TRUE(matched.ok()) << matched.error();
  ASSERT_EQ(matched->size(), 1U);
  EXPECT_EQ(matched->front().Name, "hostile");
  EXPECT_EQ(db_->list<User>(Query{.where = {{"uuid", rows[2].UUID}}}).value().size(), 1U);
  EXPECT_EQ(db_->list<User>().value().size(), 3U);

  // Column names cannot be bound the way values can, so a name in a condition or in order_by that
  // is not a plain column of the table is refused with an error.
  EXPECT_FALSE(db_->list<User>(Query{.where = {{"uuid = uuid OR 1", 1}}}).ok());
  EXPECT_FALSE(db_->list<User>(Query{.where = {}, .order_by = "id; DROP TABLE users"}).ok());
  EXPECT_EQ(db_->list<User>().value().size(), 3U);
}

TEST_F(RowsTest, QueriesFilterAndOrder) {
  std::vector<User> rows = {user("d1", "root", 99, true), user("d1", "a", 7), user("d1", "b", 7),
                            user("d2", "c", 7)};
  for (auto& row : rows) {
    ASSERT_TRUE(db_->save(row).ok());
  }
  auto names = [&](const Query& query) {
    std::vector<std::string> result;
    const auto listed = db_->list<User>(query);
    EXPECT_TRUE(listed.ok()) << listed.error();
    // A failed query yields an empty list here, so the helper reports the failure without reading
    // a result that is not there.
    for (const auto& row : listed.ok() ? *listed : std::vector<User>{}) {
      result.push_back(row.Name);
    }
    return result;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(Query{.where = {{"uuid", "d1"}}}), (Names{"root", "a", "b"}));
  // Without order_by the rows come in ID order, and descending turns that order around.
  EXPECT_EQ(names(Query{.where = {{"uuid", "d1"}}, .descending = true}), (Names{"b", "a", "root"}));
  EXPECT_EQ(names(Query{.where = {{"uuid", "d1"}, {"level", 7U}}}), (Names{"a", "b"}));
  EXPECT_EQ(names(Query{.where = {{"uuid", "d1"}, {"is_admin", true}}}), (Names{"root"}));
  // "c", "b" and "a" share level 7. The tie is broken by ID, which runs downwards as well, so the
  // last one inserted comes first.
  EXPECT_EQ(names(Query{.where = {}, .order_by = "level", .descending = true}),
            (Names{"root", "c", "b", "a"}));
  // A null value has to become an IS NULL test, since in SQL a comparison with = NULL is never
  // true and would match no row.
  EXPECT_EQ(names(Query{.where = {{"deleted_at", nullptr}, {"uuid", "d2"}}}), (Names{"c"}));
  // Three rows have level 7, and first takes the one with the smallest ID.
  EXPECT_EQ(db_->first<User>(Query{.where = {{"level", 7}}}).value().Name, "a");
}

TEST_F(RowsTest, FirstSettingsRowIsTheSmallestLiveId) {
  ViewSettings a;
  a.DefaultViewID = 1;
  ViewSettings b;
  b.DefaultViewID = 2;
  ASSERT_TRUE(db_->save(a).ok());
  ASSERT_TRUE(db_->save(b).ok());
  EXPECT_EQ(db_->first<ViewSettings>().value().DefaultViewID, 1U);
  const std::uint64_t ids[] = {a.ID};
  ASSERT_TRUE(db_->remove_ids<ViewSettings>(ids).ok());
  // With the first row removed, the next live row takes over as the settings in use.
  EXPECT_EQ(db_->first<ViewSettings>().value().DefaultViewID, 2U);
}

TEST_F(RowsTest, KeyValuesAreReplacedInPlaceAndDeletedForReal) {
  EXPECT_EQ(db_->get_value("a").error(), "record not found");
  ASSERT_TRUE(db_->set_value("a", "1").ok());
  ASSERT_TRUE(db_->set_value("b' OR '1'='1", "2").ok());
  ASSERT_TRUE(db_->set_value("c", "").ok());
  ASSERT_TRUE(db_->set_value("a", "3").ok());
  EXPECT_EQ(db_->get_value("a").value(), "3");
  EXPECT_EQ(db_->get_value("c").value(), "");
  // Four writes leave three rows, since the second write to "a" replaced its value. The empty
  // value of "c" counts as a row and reads back as "", not as a missing record.
  EXPECT_EQ(db_->count_values().value(), 3);
  EXPECT_EQ(db_->list_values().value(),
            (std::vector<KeyValue>{{"a", "3"}, {"b' OR '1'='1", "2"}, {"c", ""}}));

  EXPECT_EQ(db_->remove_value("b' OR '1'='1").value(), 1);
  // This key differs from the stored one only in its first letter. It must match nothing, neither
  // as a key nor as a condition.
  EXPECT_EQ(db_->remove_value("a' OR '1'='1").value(), 0);
  EXPECT_EQ(db_->list_values().value(), (std::vector<KeyValue>{{"a", "3"}, {"c", ""}}));
  EXPECT_EQ(db_->clear_values().value(), 2);
  EXPECT_EQ(db_->count_values().value(), 0);
  // Unlike users and views, these rows carry no removal mark. The raw count shows that they have
  // really left the table.
  EXPECT_EQ(raw_->query("SELECT count(*) FROM key_values"), (Table{{"0"}}));
}

TEST_F(RowsTest, OperationsFromManyThreadsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Sized before the threads start, and each thread appends only to its own entry, so the vectors
  // need no lock.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        User row = user("dev-" + std::to_string(t), name, static_cast<std::uint64_t>(i));
        if (!db_->save(row).ok()) {
          // A thread that meets a failure just stops. The checks after the join notice it through
          // a short ID list, a level that was never raised or a missing key/value pair.
          return;
        }
        ids[t].push_back(row.ID);
        auto found = db_->find<User>(row.ID);
        if (!found.ok() || found->Name != name || !db_->set_value(name, name).ok()) {
          return;
        }
        // The levels start at 0 to 11, so a final level of 100 or more proves that the second save
        // also landed. That save must change the same row, because the row count per thread stays
        // at 12.
        row.Level += 100;
        if (!db_->save(row).ok()) {
          return;
        }
      }
    });
  }
  for (auto& thread : threads) {
    // Every thread is joined before the first ASSERT. An early return with a thread still joinable
    // would end the whole program.
    thread.join();
  }
  std::set<std::uint64_t> unique;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(kEach)) << "thread " << t;
    unique.insert(ids[t].begin(), ids[t].end());
    auto rows = db_->list<User>(Query{.where = {{"uuid", "dev-" + std::to_string(t)}}});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kEach));
    for (const auto& row : *rows) {
      EXPECT_GE(row.Level, 100U);
    }
  }
  // Four threads with 12 rows each must give 48 different IDs, so no two inserts were handed the
  // same one.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(db_->count_values().value(), kThreads * kEach);
}

}  // namespace
}  // namespace lumivar::store::testing
