// The view library's operations on hmi-device-views and the views and view_settings tables.
#include "library/view_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include "app/logger.h"
#include "library/view_info.h"

namespace lumivar::library {

using store::Condition;
using store::is_record_not_found;
using store::kRecordNotFound;
using store::Query;
namespace {

// A decimal integer without sign, or nothing.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The error of a text that is not a decimal id.
Error id_syntax_error(std::string_view text) {
  bool digits = !text.empty() &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return make_error("parsing \"" + std::string(text) +
                    "\": " + (digits ? "value out of range" : "invalid syntax"));
}

// A directory name that names one directory below the views directory and nothing else.
bool is_plain_dir_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != kImportStagingDir &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Moves the directory `from` to `to`, failing with EEXIST when `to` exists (even as an empty
// directory, which a plain rename would replace). Returns 0 or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without the no-replace flag: check first; moves hold the write lock.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    return EEXIST;
  }
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string ArchiveDirName(std::string_view file_name) {
  std::size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

bool IsBoundTo(const View& view, std::string_view device_id) {
  return view.BoundDevices && std::find(view.BoundDevices->begin(), view.BoundDevices->end(),
                                        device_id) != view.BoundDevices->end();
}

const View* FindBoundView(const std::vector<View>& views_newest_first, std::string_view device_id) {
  for (const View& view : views_newest_first) {
    if (IsBoundTo(view, device_id)) {
      return &view;
    }
  }
  return nullptr;
}

Result<LibraryLimits> LibraryLimits::FromEnvironment(const EnvLookup& lookup) {
  LibraryLimits limits;
  struct Setting {
    const char* name;
    std::uint64_t& value;
    std::uint64_t minimum;
  };
  for (const Setting& setting : {
           Setting{kArchiveMaxBytesSetting, limits.archive.max_bytes, 1},
           Setting{kArchiveMaxEntriesSetting, limits.archive.max_entries, 1},
           Setting{kArchiveMaxRatioSetting, limits.archive.max_ratio, 1},
           Setting{kDiskReserveSetting, limits.archive.disk_reserve, 0},
           Setting{kViewInfoMaxBytesSetting, limits.view_info_max_bytes, 1},
           Setting{kMaxImportsSetting, limits.max_imports, 1},
       }) {
    auto value = NumberSetting(lookup, setting.name, setting.value, setting.minimum);
    if (!value) {
      return make_error(value.error());
    }
    setting.value = *value;
  }
  return limits;
}

ViewLibrary::ViewLibrary(Database& database, const std::filesystem::path& root,
                         std::unique_ptr<ViewCatalog> catalog, LibraryLimits limits)
    : database_(database),
      views_root_(root / kViewsRoot),
      catalog_(catalog ? std::move(catalog)
                       : std::make_unique<CachingViewCatalog>(database, views_root_,
                                                              CachingViewCatalog::kSettle,
                                                              limits.view_info_max_bytes)),
      limits_(limits) {
  ClearStaging();
}

void ViewLibrary::ClearStaging() {
  const std::filesystem::path staging = views_root_ / kImportStagingDir;
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) {
    log::error(FileError("remove", staging, ec.value()));
  }
}

// --- imports ---

namespace {

// Removes a directory tree when it goes out of scope; failures are logged.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      log::error(FileError("remove", path_, ec.value()));
    }
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace

Status ViewLibrary::AddViewFile(const std::filesystem::path& archive_path) {
  return Import(archive_path.string(), ArchiveInput::File(archive_path));
}

Status ViewLibrary::AddView(std::string_view file_name, const ArchiveInput& content) {
  return Import(file_name, content);
}

Status ViewLibrary::Import(std::string_view file_name, const ArchiveInput& content) {
  const std::string dir_name = ArchiveDirName(file_name);
  // Names such as "..zip" would put the view's files into the views directory itself or
  // above it.
  if (!is_plain_dir_name(dir_name)) {
    return make_error(std::string(kInvalidViewName));
  }
  std::uint64_t number = 0;
  {
    std::lock_guard lock(imports_mutex_);
    if (imports_ >= limits_.max_imports) {
      return make_error(std::string(kImportsBusy));
    }
    ++imports_;
    number = next_staging_++;
  }
  // The last import out removes the emptied staging directory; none can be creating its own
  // below it meanwhile.
  struct ImportDone {
    ViewLibrary& library;
    ~ImportDone() {
      std::lock_guard lock(library.imports_mutex_);
      if (--library.imports_ == 0) {
        ::rmdir((library.views_root_ / kImportStagingDir).c_str());
      }
    }
  } done{*this};

  const std::filesystem::path target = views_root_ / dir_name;
  // An early answer for a name in use; checked again when the view is moved into place.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    return make_error(std::string(kFileAlreadyExists));
  }
  if (errno != ENOENT) {
    return make_error(FileError("lstat", target, errno));
  }
  // Each import unpacks into a staging directory of its own and moves the view into place
  // whole, so that an extraction that fails (a limit, a full disk, a bad entry) or is cut short
  // never leaves a half-written view where a rescan would take it in, and the same archive can
  // be imported again. Extractions run side by side; only the move and the row take turns.
  const std::filesystem::path staging = views_root_ / kImportStagingDir / std::to_string(number);
  const RemovedAtEnd staging_removed(staging);
  const std::filesystem::path staged = staging / dir_name;
  if (auto extracted = ExtractZip(content, staged, limits_.archive); !extracted) {
    return extracted;
  }
  std::lock_guard lock(write_mutex_);
  return PlaceAndRecord(dir_name, staged);
}

Status ViewLibrary::PlaceAndRecord(const std::string& dir_name,
                                   const std::filesystem::path& staged) {
  const std::filesystem::path target = views_root_ / dir_name;
  struct stat st {};
  const bool unpacked_something = ::lstat(staged.c_str(), &st) == 0;
  if (unpacked_something) {
    if (int err = move_without_replacing(staged, target); err != 0) {
      return make_error(err == EEXIST || err == ENOTEMPTY ? std::string(kFileAlreadyExists)
                                                          : FileError("rename", staged, err));
    }
  } else if (::lstat(target.c_str(), &st) == 0) {
    return make_error(std::string(kFileAlreadyExists));
  }
  // From here on a failure takes the view out again: a directory without its row could
  // neither be imported anew (its name is taken) nor removed through the library.
  auto remove_placed = [&] {
    if (!unpacked_something) {
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) {
      log::error(FileError("remove", target, ec.value()));
    }
  };
  View view;
  view.DirName = dir_name;
  auto description = GetViewInfo(view, views_root_, limits_.view_info_max_bytes);
  if (!description) {
    remove_placed();
    return make_error(description.error());
  }
  view.Name = description->Name;
  view.DeviceName = description->DeviceName;
  view.Version = description->Version;
  Status saved = database_.save(view);
  catalog_->Changed();
  if (!saved) {
    remove_placed();
    return saved;
  }
  if (auto checked = CheckDefaultView(); !checked) {
    return make_error(checked.error());
  }
  return {};
}

// --- rescan ---

void ViewLibrary::ScanLocalViews() {
  std::lock_guard lock(write_mutex_);
  ScanLocked();
}

void ViewLibrary::ScanLocked() {
  std::vector<std::string> candidates;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> top;
  // A failure while walking ends the walk; what was found before it is still taken in.
  auto walk_failed = [](const std::filesystem::path& where, const std::error_code& error) {
    log::error(FileError("open", where, error.value()));
  };
  for (std::filesystem::directory_iterator it(views_root_, ec), end; !ec && it != end;
       it.increment(ec)) {
    top.push_back(*it);
  }
  bool walking = true;
  if (ec) {
    walk_failed(views_root_, ec);
    walking = false;
    top.clear();
  }
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : top) {
    if (!walking) {
      break;
    }
    // Links are not followed, as directories more than one level down are not entered.
    std::error_code status_error;
    if (!std::filesystem::is_directory(entry.symlink_status(status_error))) {
      continue;
    }
    bool has_description = false;
    for (std::filesystem::directory_iterator it(entry.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() == kViewInfoFile) {
        has_description = true;
      }
    }
    if (ec) {
      walk_failed(entry.path(), ec);
      walking = false;
    }
    if (has_description) {
      candidates.push_back(entry.path().filename().string());
    }
  }

  for (const std::string& dir_name : candidates) {
    TakeInCandidate(dir_name);
  }
  if (auto removed = RemoveStaleLocked(); !removed) {
    log::error(removed.error());
  }
  if (auto checked = CheckDefaultView(); !checked) {
    log::error(checked.error());
  }
}

void ViewLibrary::TakeInCandidate(const std::string& dir_name) {
  View read_from;
  read_from.DirName = dir_name;
  // The rescan works with whatever part of the description could be read.
  ViewInfoRead read = ReadViewInfo(read_from, views_root_, limits_.view_info_max_bytes);
  if (!read.status) {
    log::error(read.status.error(), {{"dir_name", dir_name}});
  }
  const DeviceView& description = read.view;

  auto existing = database_.first<View>(Query{.where = {Condition("dir_name", dir_name)}});
  if (existing) {
    // Values the file does not give keep what is stored; the bound devices are not touched.
    if (description.Name.empty() && description.DeviceName.empty() && description.Version == 0) {
      return;
    }
    View changes;
    changes.Name = description.Name.empty() ? existing->Name : description.Name;
    changes.DeviceName =
        description.DeviceName.empty() ? existing->DeviceName : description.DeviceName;
    changes.Version = description.Version == 0 ? existing->Version : description.Version;
    auto updated = database_.update(changes, {"name", "device_name", "version"},
                                    Query{.where = {Condition("id", existing->ID)}});
    catalog_->Changed();
    if (!updated) {
      log::error(updated.error(), {{"dir_name", dir_name}});
    }
    return;
  }
  if (!is_record_not_found(existing.error())) {
    log::error(existing.error(), {{"dir_name", dir_name}});
    return;
  }
  View view;
  view.Name = description.Name;
  view.DeviceName = description.DeviceName;
  view.Version = description.Version;
  view.DirName = dir_name;
  Status saved = database_.save(view);
  catalog_->Changed();
  if (!saved) {
    log::error(saved.error(), {{"dir_name", dir_name}});
  }
}

Status ViewLibrary::RemoveStaleViews() {
  std::lock_guard lock(write_mutex_);
  return RemoveStaleLocked();
}

Status ViewLibrary::RemoveStaleLocked() {
  auto views = catalog_->LiveViews();
  if (!views) {
    return make_error(views.error());
  }
  if (views->empty()) {
    return {};
  }
  std::vector<std::uint64_t> stale;
  for (const View& view : *views) {
    const std::filesystem::path file = views_root_ / view.DirName / kViewInfoFile;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      log::error(FileError("stat", file, errno));
      stale.push_back(view.ID);
    }
  }
  if (stale.empty()) {
    return {};
  }
  Result<std::int64_t> removed = stale.size() == views->size() ? database_.remove<View>(Query{})
                                                               : database_.remove_ids<View>(stale);
  catalog_->Changed();
  if (!removed) {
    return make_error(removed.error());
  }
  return {};
}

// --- removal and listing ---

Status ViewLibrary::DeleteView(std::string_view id) {
  std::optional<std::uint64_t> number = parse_id(id);
  if (!number) {
    return make_error(std::string(kRecordNotFound));
  }
  std::lock_guard lock(write_mutex_);
  auto view = catalog_->LiveView(*number);
  if (!view) {
    return make_error(view.error());
  }
  if (view->DirName.empty()) {
    return make_error(std::string(kDirNameEmptyOnDelete));
  }
  // A name that is not one plain element would reach outside the views directory.
  if (!is_plain_dir_name(view->DirName)) {
    log::error("refusing to remove a view directory outside the views directory",
               {{"dir_name", view->DirName}});
  } else {
    std::error_code ec;
    std::filesystem::remove_all(ViewPath(*view), ec);
    if (ec) {
      log::error(FileError("remove", ViewPath(*view), ec.value()));
    }
  }
  auto removed = database_.remove_ids<View>(std::vector<std::uint64_t>{view->ID});
  catalog_->Changed();
  if (!removed) {
    return make_error(removed.error());
  }
  return {};
}

Result<std::vector<View>> ViewLibrary::GetViews() {
  return catalog_->LiveViews();
}

Status ViewLibrary::UpdateBindDevices(std::uint64_t id,
                                      const std::optional<std::vector<std::string>>& devices) {
  View changes;
  changes.BoundDevices = devices;
  std::lock_guard lock(write_mutex_);
  auto updated =
      database_.update(changes, {"bound_devices"}, Query{.where = {Condition("id", id)}});
  catalog_->Changed();
  if (!updated) {
    return make_error(updated.error());
  }
  if (*updated == 0) {
    return make_error(std::string(kRecordNotFound));
  }
  return {};
}

// --- the default view ---

Result<std::optional<ViewSettings>> ViewLibrary::ReadSettings() {
  auto settings = catalog_->Settings();
  if (settings) {
    return std::optional<ViewSettings>(*settings);
  }
  if (is_record_not_found(settings.error())) {
    return std::optional<ViewSettings>();
  }
  return make_error(settings.error());
}

Status ViewLibrary::StoreDefault(const std::optional<ViewSettings>& settings,
                                 std::uint64_t view_id) {
  Status stored;
  if (settings) {
    ViewSettings changes;
    changes.DefaultViewID = view_id;
    auto updated = database_.update(changes, {"default_view_id"},
                                    Query{.where = {Condition("id", settings->ID)}});
    if (!updated) {
      stored = make_error(updated.error());
    }
  } else {
    ViewSettings row;
    row.DefaultViewID = view_id;
    stored = database_.save(row);
  }
  catalog_->Changed();
  return stored;
}

Status ViewLibrary::SetDefaultView(std::string_view id) {
  auto settings = ReadSettings();
  if (!settings) {
    return make_error(settings.error());
  }
  std::optional<std::uint64_t> number = parse_id(id);
  if (!number) {
    return id_syntax_error(id);
  }
  return StoreDefault(*settings, *number);
}

Result<View> ViewLibrary::GetDefaultView() {
  auto settings = ReadSettings();
  if (!settings) {
    return make_error(settings.error());
  }
  if (!*settings || (*settings)->DefaultViewID == 0) {
    return make_error(std::string(kDefaultViewNotSet));
  }
  auto view = catalog_->LiveView((*settings)->DefaultViewID);
  if (view) {
    return view;
  }
  if (is_record_not_found(view.error())) {
    return CheckDefaultView();
  }
  return view;
}

Result<View> ViewLibrary::CheckDefaultView() {
  auto settings = ReadSettings();
  if (!settings) {
    return make_error(settings.error());
  }
  const std::uint64_t id = *settings ? (*settings)->DefaultViewID : 0;
  auto current = catalog_->LiveView(id);
  if (current) {
    return current;
  }
  if (!is_record_not_found(current.error())) {
    return current;
  }
  auto views = catalog_->LiveViews();
  if (!views) {
    return make_error(views.error());
  }
  if (views->empty()) {
    return make_error(std::string(kDefaultViewNotSet));
  }
  View newest = views->front();
  if (auto stored = StoreDefault(*settings, newest.ID); !stored) {
    return make_error(stored.error());
  }
  return newest;
}

// --- selection ---

namespace {

// The default view that `settings` names, when it is among `views`; null otherwise (none set,
// or one that is gone and must be repaired).
const View* FindDefaultView(const std::vector<View>& views,
                            const std::optional<ViewSettings>& settings) {
  if (!settings || settings->DefaultViewID == 0) {
    return nullptr;
  }
  auto found = std::find_if(views.begin(), views.end(),
                            [&](const View& view) { return view.ID == settings->DefaultViewID; });
  return found == views.end() ? nullptr : &*found;
}

}  // namespace

Result<Selection> ViewLibrary::ReadSelection() {
  auto tables = catalog_->Tables();
  if (!tables) {
    return make_error(tables.error());
  }
  Selection selection{tables->views, std::nullopt};
  if (const View* found = FindDefaultView(*tables->views, tables->settings); found != nullptr) {
    selection.default_view = *found;
    return selection;
  }
  // No default, or one to repair (which writes only the setting).
  auto default_view = GetDefaultView();
  if (default_view) {
    selection.default_view = std::move(*default_view);
  } else if (default_view.error() != kDefaultViewNotSet) {
    return make_error(default_view.error());
  }
  return selection;
}

Result<std::filesystem::path> ViewLibrary::GetSelectedViewPath() {
  auto selection = ReadSelection();
  if (!selection) {
    return make_error(selection.error());
  }
  if (const View* bound = FindBoundView(*selection->views, CurrentDeviceId());
      bound != nullptr && !bound->DirName.empty()) {
    return ViewPath(*bound);
  }
  if (selection->default_view && !selection->default_view->DirName.empty()) {
    return ViewPath(*selection->default_view);
  }
  return make_error(std::string(kNoViewSelected));
}

std::string ViewLibrary::CurrentDeviceId() const {
  std::lock_guard lock(device_mutex_);
  return current_device_id_;
}

bool ViewLibrary::SetCurrentDeviceId(std::string_view device_id) {
  std::lock_guard lock(device_mutex_);
  if (current_device_id_ == device_id) {
    return false;
  }
  current_device_id_ = device_id;
  return true;
}

}  // namespace lumivar::library
