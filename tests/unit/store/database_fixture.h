// Shared helpers for the hmi.db tests: a scratch directory, a clock that ticks one second per
// call, and a second, plain SQLite connection to look at the file as another program would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/raw_sqlite.h"

namespace lumivar::store::testing {

// The n-th tick of the test clock: 2025-01-07 09:15:02.5+08:00 plus n seconds (n < 50).
inline DateTime tick(int n) {
  return DateTime::from_civil({2025, 1, 7, 9, 15, 2 + n, 500000000}, 8 * 3600).value();
}

// A date-time from its stored text, for expectations.
inline DateTime stored(std::string_view text) {
  return parse_stored(text).value();
}

// Every call gives the next tick, starting at tick(0).
inline Clock ticking_clock() {
  auto next = std::make_shared<std::atomic<int>>(0);
  return [next] { return tick(next->fetch_add(1) % 50); };
}

using test::RawConnection;
using test::Table;

// A scratch directory per test, removed afterwards.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lv-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "hmi.db";
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::unique_ptr<Database> open_database() {
    auto opened = Database::open(path_, ticking_clock());
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  std::string file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace lumivar::store::testing
