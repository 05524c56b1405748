// hmi.db while another program holds its write lock: reads go on, writes wait for SQLite's busy
// time on connections of their own, and opening needs the lock only to change the schema.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "database_fixture.h"

namespace lumivar::store::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DatabasePoolTest : public DatabaseTest {};

TEST_F(DatabasePoolTest, AWriterWaitingForAnotherProgramsLockDoesNotHoldUpReaders) {
  auto database = open_database();
  ASSERT_NE(database, nullptr);
  View view;
  view.Name = "Panel";
  view.DirName = "Panel";
  ASSERT_TRUE(database->save(view).ok());

  RawConnection other(path_);
  other.exec("BEGIN IMMEDIATE; UPDATE views SET name = name;");
  // Writes wait for the lock (5 s busy time), each on its own connection.
  std::vector<std::future<Status>> writes;
  for (int i = 0; i < 2; ++i) {
    writes.push_back(
        std::async(std::launch::async, [&] { return database->set_value("key", "value"); }));
  }
  std::this_thread::sleep_for(100ms);
  // Meanwhile every kind of read answers at once.
  const auto asked = Clock::now();
  auto listed = database->list<View>();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(database->find<View>(view.ID).ok());
  EXPECT_TRUE(database->count_values().ok());
  EXPECT_TRUE(database->data_version().ok());
  EXPECT_LT(Clock::now() - asked, 2s);

  for (auto& write : writes) {
    const Status written = write.get();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "database is locked");
  }
  other.exec("COMMIT;");
  EXPECT_TRUE(database->set_value("key", "value").ok());
}

TEST_F(DatabasePoolTest, OpeningTakesTheWriteLockOnlyWhenTheSchemaNeedsAChange) {
  ASSERT_NE(open_database(), nullptr);  // creates the schema
  {
    RawConnection other(path_);
    other.exec("BEGIN IMMEDIATE; UPDATE views SET name = name;");
    // Up to date: opens at once while the lock is held.
    const auto asked = Clock::now();
    EXPECT_NE(open_database(), nullptr);
    EXPECT_LT(Clock::now() - asked, 2s);
    other.exec("ROLLBACK;");
  }
  // A missing index must be made: opening waits for the lock and fails when it stays held.
  RawConnection other(path_);
  other.exec("DROP INDEX idx_views_deleted_at;");
  other.exec("BEGIN IMMEDIATE; UPDATE views SET name = name;");
  auto opened = Database::open(path_, ticking_clock());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "database is locked");
  other.exec("COMMIT;");
  ASSERT_TRUE(Database::open(path_, ticking_clock()).ok());
  EXPECT_EQ(other.query("SELECT count(*) FROM sqlite_master WHERE name = 'idx_views_deleted_at'"),
            (Table{{"1"}}));
}

TEST_F(DatabasePoolTest, WritesThroughOneConnectionAreSeenByReadsThroughAnother) {
  auto database = open_database();
  ASSERT_NE(database, nullptr);
  // Many threads at once, so that several connections of each pool are in use.
  std::vector<std::future<bool>> workers;
  for (int i = 0; i < 12; ++i) {
    workers.push_back(std::async(std::launch::async, [&, i] {
      const std::string key = "key-" + std::to_string(i);
      if (!database->set_value(key, std::to_string(i)).ok()) {
        return false;
      }
      auto value = database->get_value(key);
      return value.ok() && *value == std::to_string(i);
    }));
  }
  for (auto& worker : workers) {
    EXPECT_TRUE(worker.get());
  }
  EXPECT_EQ(database->count_values().value(), 12);
}

}  // namespace
}  // namespace lumivar::store::testing
