// Shared pieces of the account tests: a scratch hmi.db with an Accounts object on it (minimum
// hash limits), a plain SQLite connection to look at the file, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "app/logger.h"
#include "store/database.h"
#include "support/log_capture.h"
#include "support/raw_sqlite.h"
#include "support/temp_dir.h"

namespace lumivar::accounts::testing {

using test::RawConnection;
using test::Table;

using test::LogCapture;

// The initial superuser password of the tests' installation.
inline constexpr const char* kInitial = "first-Secret9";

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Database::open(dir_ / "hmi.db");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
    AccountSettings settings;
    settings.initial_superuser_password = kInitial;
    settings.limits = HashLimits::minimum();
    auto created = Accounts::create(*database_, settings, [this] { return now_; });
    ASSERT_TRUE(created) << created.error();
    accounts_ = std::move(*created);
    raw_ = std::make_unique<RawConnection>(dir_ / "hmi.db");
  }

  Accounts& accounts() { return *accounts_; }
  RawConnection& raw() { return *raw_; }

  // Every row of users, removed ones too: id, uuid, name, level, password, is_admin, removed.
  Table users_table() {
    return raw().query(
        "SELECT id, uuid, name, level, password, is_admin, deleted_at IS NOT NULL FROM users "
        "ORDER BY id");
  }

  std::string stored_password(std::uint64_t id) {
    auto rows = raw().query("SELECT password FROM users WHERE id = " + std::to_string(id));
    return rows.empty() ? std::string("<no row>") : rows[0][0];
  }

  // An ordinary user as the users dialog posts it.
  static store::User posted(std::uint64_t id, std::string name, std::uint64_t level,
                            std::string password) {
    store::User user;
    user.ID = id;
    user.Name = std::move(name);
    user.Level = level;
    user.Password = std::move(password);
    return user;
  }

  test::TempDir dir_{"lv-accounts"};
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<store::Database> database_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<RawConnection> raw_;
};

}  // namespace lumivar::accounts::testing
