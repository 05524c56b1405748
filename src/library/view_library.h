// The view library: imports of view archives into hmi-device-views and the views table, the
// rescan of that directory, removal, the default view, and the view selected for the current
// device. Created once at start-up and shared by the HTTP handlers, the window shell and the
// live data bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "app/settings.h"
#include "library/archive.h"
#include "library/view_catalog.h"
#include "store/database.h"
#include "store/rows.h"

namespace lumivar::library {

inline constexpr std::string_view kFileAlreadyExists = "file already exists";
inline constexpr std::string_view kDirNameEmptyOnDelete = "dir_name empty on delete";
inline constexpr std::string_view kDefaultViewNotSet = "default view is not set";
inline constexpr std::string_view kNoViewSelected = "no view selected";
// An archive name that leaves no usable directory name ("", ".", "..", one with a NUL, or the
// name of the import staging directory).
inline constexpr std::string_view kInvalidViewName = "invalid view directory name";
// The directory below hmi-device-views where an import is unpacked before it is moved into
// place whole. Its views lie two levels down, so a rescan never takes them in.
inline constexpr std::string_view kImportStagingDir = ".lumivar-importing";

// The answer to an import while the most imports allowed at once are already running.
inline constexpr std::string_view kImportsBusy =
    "busy: too many uploads at once, try again when one has finished";
inline constexpr const char* kMaxImportsSetting = "LUMIVAR_MAX_UPLOADS";

// What imports and reads of the library may cost.
struct LibraryLimits {
  ArchiveLimits archive;
  std::uint64_t view_info_max_bytes = kViewInfoMaxBytes;
  // Imports running or waiting at once; more are refused with kImportsBusy.
  std::uint64_t max_imports = 2;

  // The limits from their settings (LUMIVAR_ARCHIVE_MAX_BYTES, LUMIVAR_ARCHIVE_MAX_ENTRIES,
  // LUMIVAR_ARCHIVE_MAX_RATIO, LUMIVAR_DISK_RESERVE_BYTES, LUMIVAR_VIEW_INFO_MAX_BYTES,
  // LUMIVAR_MAX_UPLOADS); unset ones keep their defaults, a bad value is an error.
  static Result<LibraryLimits> FromEnvironment(const EnvLookup& lookup);
};

// The view directory's name for an archive: the last element of `file_name` (after the last
// slash or backslash) without its extension. Panel.zip gives Panel, Panel.new.zip Panel.new.
std::string ArchiveDirName(std::string_view file_name);

// Whether the live view's bound devices hold `device_id` (whole, case-sensitive).
bool IsBoundTo(const View& view, std::string_view device_id);

// The bound view of a device among `views_newest_first`: the first (newest) one bound to it.
const View* FindBoundView(const std::vector<View>& views_newest_first, std::string_view device_id);

// What view selection reads: the live views and the default view.
struct Selection {
  std::shared_ptr<const std::vector<View>> views;  // newest first
  std::optional<View> default_view;                // none when no default is set
};

class ViewLibrary {
 public:
  // `root` is the directory that holds hmi-device-views (the working directory when empty).
  // Reads go through a CachingViewCatalog unless another catalog is given. What an import that
  // was cut short (the process killed) left in the staging directory is removed.
  //
  // The operations that write hmi-device-views or the views table (imports once their archive
  // is unpacked, the rescan, removal, device bindings) run one at a time, so that a directory
  // is never seen without the row an import is about to give it.
  ViewLibrary(Database& database, const std::filesystem::path& root = {},
              std::unique_ptr<ViewCatalog> catalog = nullptr, LibraryLimits limits = {});
  ViewLibrary(const ViewLibrary&) = delete;
  ViewLibrary& operator=(const ViewLibrary&) = delete;

  // Imports the archive file at `archive_path` as a new view named after the file.
  Status AddViewFile(const std::filesystem::path& archive_path);
  // Imports an uploaded archive; `file_name` names the view, `content` holds the bytes. A
  // failed import leaves no directory and no row behind.
  Status AddView(std::string_view file_name, const ArchiveInput& content);

  // Takes in the view directories found below hmi-device-views, drops the rows whose
  // description file is gone and repairs the default. Failures are logged only.
  void ScanLocalViews();
  // Removes every live view whose view-info.json cannot be found.
  Status RemoveStaleViews();
  // Removes the view with the decimal id `id`, with its directory.
  Status DeleteView(std::string_view id);
  // All live views, newest first.
  Result<std::vector<View>> GetViews();

  // Stores the decimal id `id` as the default view (unchecked).
  Status SetDefaultView(std::string_view id);
  // The default view, repaired when it names no live view.
  Result<View> GetDefaultView();
  // The default view when it names a live view; otherwise makes the newest view the default.
  Result<View> CheckDefaultView();
  // The live views and the default view, with the default repaired as GetDefaultView does.
  // While the default is set and live, both come from one look at hmi.db.
  Result<Selection> ReadSelection();
  // The directory of the view selected for the current device id: its bound view, else the
  // default view.
  Result<std::filesystem::path> GetSelectedViewPath();

  // Gives the live view `id` the bound-device list `devices` (absent: none), or
  // kRecordNotFound.
  Status UpdateBindDevices(std::uint64_t id,
                           const std::optional<std::vector<std::string>>& devices);

  // The device chosen in the toolbar; empty at start, never stored.
  std::string CurrentDeviceId() const;
  // Stores `device_id` as the current device id; true when it differs from the previous one.
  bool SetCurrentDeviceId(std::string_view device_id);

  // The reads behind selection.
  ViewCatalog& catalog() { return *catalog_; }
  // hmi-device-views below the root.
  const std::filesystem::path& views_root() const { return views_root_; }
  // The directory of a view.
  std::filesystem::path ViewPath(const View& view) const { return views_root_ / view.DirName; }

 private:
  Status Import(std::string_view file_name, const ArchiveInput& content);
  // Moves the unpacked view `staged` (empty when the archive held nothing) into place as
  // `dir_name` and records it; under the write lock.
  Status PlaceAndRecord(const std::string& dir_name, const std::filesystem::path& staged);
  // The rescan and the removal of stale rows; under the write lock.
  void ScanLocked();
  Status RemoveStaleLocked();
  // Removes the staging directory with whatever it holds; failures are logged.
  void ClearStaging();
  // Stores `view_id` as the default, creating the settings row when `settings` is empty.
  Status StoreDefault(const std::optional<ViewSettings>& settings, std::uint64_t view_id);
  // The first live settings row, empty when there is none.
  Result<std::optional<ViewSettings>> ReadSettings();
  void TakeInCandidate(const std::string& dir_name);

  Database& database_;
  std::filesystem::path views_root_;
  std::unique_ptr<ViewCatalog> catalog_;

  LibraryLimits limits_;

  std::mutex write_mutex_;  // see the constructor
  std::mutex imports_mutex_;
  std::uint64_t imports_ = 0;       // running or waiting, under imports_mutex_
  std::uint64_t next_staging_ = 0;  // names the staging directory of each import, likewise

  mutable std::mutex device_mutex_;
  std::string current_device_id_;
};

}  // namespace lumivar::library
