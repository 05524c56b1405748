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
#include "library/archive.h"
#include "library/database.h"
#include "library/rows.h"
#include "library/view_catalog.h"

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
  ViewLibrary(Database& database, const std::filesystem::path& root = {},
              std::unique_ptr<ViewCatalog> catalog = nullptr);
  ViewLibrary(const ViewLibrary&) = delete;
  ViewLibrary& operator=(const ViewLibrary&) = delete;

  // Imports the archive file at `archive_path` as a new view named after the file.
  Status AddViewFile(const std::filesystem::path& archive_path);
  // Imports an uploaded archive; `file_name` names the view, `content` holds the bytes.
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

  std::mutex import_mutex_;  // one import at a time, from the existence check to the end

  mutable std::mutex device_mutex_;
  std::string current_device_id_;
};

}  // namespace lumivar::library
