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

#include "library/database.h"

namespace lumivar::library::testing {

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

// Rows of a query as text; NULL is shown as "NULL".
using Table = std::vector<std::vector<std::string>>;

class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    connection_.reset(raw);
  }

  // Runs one or more statements; fails the test on error.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }

  Table query(const std::string& sql) {
    Table rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection_.get());
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  struct Closer {
    void operator()(sqlite3* connection) const { sqlite3_close(connection); }
  };
  std::unique_ptr<sqlite3, Closer> connection_;
};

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

}  // namespace lumivar::library::testing
