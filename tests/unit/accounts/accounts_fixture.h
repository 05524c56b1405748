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
#include "library/database.h"
#include "support/temp_dir.h"

namespace lumivar::accounts::testing {

// Rows of a query as text; NULL is shown as "NULL".
using Table = std::vector<std::vector<std::string>>;

class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    connection_.reset(raw);
  }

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

// Captures the logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() { log::set_output(&stream_); }
  ~LogCapture() { log::set_output(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return buffer_.text(); }

 private:
  class Buffer : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mutex_);
        text_.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mutex_;
    std::string text_;
  };

  Buffer buffer_;
  std::ostream stream_{&buffer_};
};

// The initial superuser password of the tests' installation.
inline constexpr const char* kInitial = "first-Secret9";

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Database::open(dir_ / "hmi.db");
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
  static library::User posted(std::uint64_t id, std::string name, std::uint64_t level,
                              std::string password) {
    library::User user;
    user.ID = id;
    user.Name = std::move(name);
    user.Level = level;
    user.Password = std::move(password);
    return user;
  }

  test::TempDir dir_{"lv-accounts"};
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<library::Database> database_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<RawConnection> raw_;
};

}  // namespace lumivar::accounts::testing
