// Shared helpers for the view library's tests: a library in a scratch working directory with
// its own hmi.db, view descriptions and archives made at run time, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/logger.h"
#include "library/view_library.h"
#include "store/database.h"
#include "support/log_capture.h"
#include "support/raw_sqlite.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::library::testing {

using store::kRecordNotFound;
using test::LogCapture;
using test::RawConnection;
using test::Table;

// A view-info.json text; `extra` is spliced in as further members (with a leading comma).
inline std::string view_info(const std::string& name, const std::string& device_name = "Dev",
                             int version = 1, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","device_name":")" + device_name + R"(","version":)" +
         std::to_string(version) + extra + "}";
}

// An archive whose top level holds index.html and the description.
inline std::string view_archive(const std::string& description,
                                test::ZipMethod method = test::ZipMethod::deflate) {
  return test::ZipBuilder()
      .file("index.html", "<html>view</html>", method)
      .file("view-info.json", description, method)
      .bytes();
}

// Every file and directory below `dir`, relative, sorted; directories end with "/".
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = std::filesystem::relative(it->path(), dir).string();
    if (it->is_directory()) {
      name += '/';
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(root_ / "hmi.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    database_ = std::move(*opened);
    library_ = std::make_unique<ViewLibrary>(*database_, root_.path());
  }

  ViewLibrary& library() { return *library_; }
  Database& database() { return *database_; }
  std::filesystem::path views() const { return root_ / "hmi-device-views"; }

  // Imports an archive given as bytes under `file_name`.
  Status import(const std::string& file_name, const std::string& bytes) {
    return library_->AddView(file_name, ArchiveInput::Memory(bytes));
  }
  // Imports a view with index.html and a description naming it `name`.
  std::uint64_t add_view(const std::string& dir_name, const std::string& description) {
    Status added = import(dir_name + ".zip", view_archive(description));
    EXPECT_TRUE(added.ok()) << added.error();
    auto views = library_->GetViews();
    EXPECT_TRUE(views.ok() && !views->empty());
    return views.ok() && !views->empty() ? views->front().ID : 0;
  }
  // Writes a view directory by hand, as a copy into the library would.
  void copy_in(const std::string& dir_name, const std::string& description) {
    std::filesystem::create_directories(views() / dir_name);
    test::write_file(views() / dir_name / "view-info.json", description);
  }

  // Rows of the views table as "id|name|dir_name|version|device_name|bound_devices|live".
  Table view_rows() {
    return raw().query(
        "select id, name, dir_name, version, device_name, ifnull(bound_devices, 'NULL'), "
        "deleted_at is null from views order by id");
  }
  Table settings_rows() {
    return raw().query("select id, default_view_id, deleted_at is null from view_settings");
  }
  RawConnection& raw() {
    if (!raw_) {
      raw_ = std::make_unique<RawConnection>(root_ / "hmi.db");
    }
    return *raw_;
  }

  test::TempDir root_{"lv-library"};
  std::unique_ptr<Database> database_;
  std::unique_ptr<ViewLibrary> library_;
  std::unique_ptr<RawConnection> raw_;
};

}  // namespace lumivar::library::testing
