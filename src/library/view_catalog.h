// The reads that view selection makes on every request and every device message: the live
// views, the default-view setting and the view descriptions. They all go through ViewCatalog,
// so that a catalog that keeps copies can take the place of the direct one without any caller
// changing. Writes to the views and view_settings tables go through ViewLibrary, which calls
// Changed() after each of them.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/result.h"
#include "library/data_rule.h"
#include "library/view_info.h"
#include "store/database.h"
#include "store/rows.h"

namespace lumivar::library {

// The library's tables live in the store.
using store::Database;
using store::ViewSettings;

// The views and view_settings tables as they were at one moment.
struct CatalogTables {
  std::shared_ptr<const std::vector<View>> views;  // the live views, newest first
  std::optional<ViewSettings> settings;            // none when no live row exists
};

class ViewCatalog {
 public:
  virtual ~ViewCatalog() = default;

  // All live views, newest (highest id) first.
  virtual Result<std::vector<View>> LiveViews() = 0;
  // The live view with this id, or kRecordNotFound.
  virtual Result<View> LiveView(std::uint64_t id) = 0;
  // The live view_settings row with the smallest id, or kRecordNotFound.
  virtual Result<ViewSettings> Settings() = 0;
  // Both tables at once, for selections that need the views and the default together: one
  // look at hmi.db instead of one per table.
  virtual Result<CatalogTables> Tables();
  // The description of a view, read whole (see GetViewInfo).
  virtual Result<DeviceView> Description(const View& view) = 0;
  // The same, shared: for callers that only read it.
  virtual Result<std::shared_ptr<const DeviceView>> SharedDescription(const View& view);
  // The data rules of a view's description (see DataRules).
  virtual Result<std::shared_ptr<const std::vector<DataRule>>> Rules(const View& view);
  // The views or view_settings tables were written.
  virtual void Changed() = 0;
  // A number that differs after every Changed() and after a write of another program to the
  // tables (noticed within kWatchInterval by a catalog that keeps copies): whoever keeps
  // something made of the tables keeps it with this number. A catalog that keeps nothing gives
  // a new number every time.
  virtual std::uint64_t Generation() = 0;
  // As Generation(), but counting only this program's writes (Changed()) and whatever an
  // already running watch has seen, without starting one: for callers that read the tables
  // again on their own every few milliseconds, and so see other programs' writes themselves.
  virtual std::uint64_t LocalGeneration() { return Generation(); }
};

// Reads the database and the description files anew on every call.
class DirectViewCatalog final : public ViewCatalog {
 public:
  DirectViewCatalog(Database& database, std::filesystem::path views_root,
                    std::uint64_t view_info_max_bytes = kViewInfoMaxBytes)
      : database_(database),
        views_root_(std::move(views_root)),
        view_info_max_bytes_(view_info_max_bytes) {}

  Result<std::vector<View>> LiveViews() override;
  Result<View> LiveView(std::uint64_t id) override;
  Result<ViewSettings> Settings() override;
  Result<DeviceView> Description(const View& view) override;
  void Changed() override {}
  std::uint64_t Generation() override { return calls_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> calls_{0};
  Database& database_;
  std::filesystem::path views_root_;
  std::uint64_t view_info_max_bytes_;
};

// What tells one state of a file from another: a file replaced by another has a new inode, and
// one rewritten in place a new size or new times (nanoseconds).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` now; nothing when it cannot be looked at.
std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path);

// Keeps the tables' live rows and the parsed descriptions with their data rules, and answers
// from them while they are current:
// - the tables' copies are dropped by Changed(), which every write of this program is followed
//   by, and when SQLite's data_version shows a write made through another connection;
// - a description is kept with the identity of its file and read again once that differs.
//   File times only advance in clock ticks (milliseconds, or whole seconds on some file
//   systems), so two writes of the same size within one tick look alike: a description whose
//   file changed less than `settle` before it was read is not trusted and is read again next
//   time, the same rule git uses for its index.
// So a replaced file, a new binding or a new default take effect at the next call, as with the
// direct catalog. Failed reads are not kept: they are tried (and logged) again each time.
//
// Generation() also watches for other programs' writes: from its first call on, a thread of the
// catalog asks SQLite's data_version every kWatchInterval and counts a change as Changed().
class CachingViewCatalog final : public ViewCatalog {
 public:
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(1);
  static constexpr std::chrono::milliseconds kWatchInterval{250};

  CachingViewCatalog(Database& database, std::filesystem::path views_root,
                     std::chrono::nanoseconds settle = kSettle,
                     std::uint64_t view_info_max_bytes = kViewInfoMaxBytes);
  ~CachingViewCatalog() override;

  Result<std::vector<View>> LiveViews() override;
  Result<View> LiveView(std::uint64_t id) override;
  Result<ViewSettings> Settings() override;
  Result<CatalogTables> Tables() override;
  Result<DeviceView> Description(const View& view) override;
  Result<std::shared_ptr<const DeviceView>> SharedDescription(const View& view) override;
  Result<std::shared_ptr<const std::vector<DataRule>>> Rules(const View& view) override;
  void Changed() override;
  std::uint64_t Generation() override;
  std::uint64_t LocalGeneration() override { return generation_.load(std::memory_order_acquire); }

 private:
  void watch(std::stop_token stop, std::optional<std::int64_t> seen);

  // The state of the tables a copy was taken in.
  struct Stamp {
    std::uint64_t generation = 0;
    std::int64_t data_version = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Described {
    FileIdentity identity;
    bool settled = false;  // the file had not changed for `settle` when it was read
    std::shared_ptr<const DeviceView> view;
    std::shared_ptr<const std::vector<DataRule>> rules;  // made on first use
  };

  Result<Stamp> current_stamp();
  // Drops the tables' copies when they were taken in another state. Under mutex_.
  void align_tables(const Stamp& stamp);
  Result<std::shared_ptr<const std::vector<View>>> live_views();
  Result<Described> described(const View& view);

  Database& database_;
  DirectViewCatalog direct_;
  std::filesystem::path views_root_;
  const std::int64_t settle_ns_;
  std::atomic<std::uint64_t> generation_{0};

  std::mutex mutex_;  // guards everything below; never held while reading hmi.db or a file
  Stamp tables_stamp_;
  std::shared_ptr<const std::vector<View>> views_;
  std::optional<Result<ViewSettings>> settings_;
  std::unordered_map<std::string, Described> descriptions_;  // by DirName

  std::once_flag watch_started_;
  std::mutex watch_mutex_;
  std::condition_variable_any watch_wake_;
  std::jthread watcher_;  // last: stopped and joined first
};

}  // namespace lumivar::library
