// The descriptions of the selected views.
#include "library/selected.h"

#include <optional>
#include <string>

namespace lumivar::library {

// Finds which view applies and reads what its description holds. The functions start from
// ReadSelection, prefer a view bound to the device and fall back to the default view; the rules
// take the device id from the caller, the alarm definitions and project data use the library's
// current one. SelectedViewDirectory keeps the selected path between requests: Known answers from
// memory, and when it gives nothing the caller goes on to Read.
Result<SharedDataRules> GetSharedDataRules(ViewLibrary& library, std::string_view device_id) {
  auto selection = library.ReadSelection();
  if (!selection) {
    return make_error(selection.error());
  }
  const View* source = FindBoundView(*selection->views, device_id);
  if (source == nullptr) {
    if (!selection->default_view) {
      return make_error(std::string(kDefaultViewNotSet));
    }
    // Points into `selection`, which must therefore stay alive until the rules have been read.
    source = &*selection->default_view;
  }
  return library.catalog().Rules(*source);
}

Result<std::vector<DataRule>> GetDataRules(ViewLibrary& library, std::string_view device_id) {
  auto rules = GetSharedDataRules(library, device_id);
  if (!rules) {
    return make_error(rules.error());
  }
  // Goes through the Result, then the shared pointer, and copies the vector, so the caller's list
  // is its own.
  return **rules;
}

Result<std::vector<AlarmDefinition>> GetSelectedViewAlarmDefinitions(ViewLibrary& library) {
  auto selection = library.ReadSelection();
  if (!selection) {
    return make_error(selection.error());
  }
  const auto& views = selection->views;
  const auto& default_view = selection->default_view;
  std::optional<std::vector<AlarmDefinition>> fallback;
  if (default_view) {
    // An unreadable default view only leaves `fallback` empty; it is no error while the bound view
    // has a list.
    if (auto description = library.catalog().SharedDescription(*default_view); description) {
      fallback = (*description)->AlarmDefinitions;
    }
  }
  std::optional<std::vector<AlarmDefinition>> bound;
  if (const View* view = FindBoundView(*views, library.CurrentDeviceId()); view != nullptr) {
    if (auto description = library.catalog().SharedDescription(*view); description) {
      bound = (*description)->AlarmDefinitions;
    }
  }
  // Tests presence, not length: a bound view with an empty array gives no alarms even if the
  // default view defines three.
  if (bound) {
    return std::move(*bound);
  }
  if (fallback) {
    return std::move(*fallback);
  }
  return make_error(std::string(kNoViewSelected));
}

Result<MetaInfo> GetSelectedViewMetaInfo(ViewLibrary& library) {
  auto selection = library.ReadSelection();
  if (!selection) {
    return make_error(selection.error());
  }
  const auto& views = selection->views;
  const auto& default_view = selection->default_view;
  std::optional<MetaInfo> fallback;
  if (default_view) {
    if (auto description = library.catalog().SharedDescription(*default_view); description) {
      fallback = (*description)->MetaInfo;
    }
  }
  const std::string device_id = library.CurrentDeviceId();
  std::optional<MetaInfo> bound;
  // Every visited view's description is read, bound or not, until a readable bound one.
  for (const View& view : *views) {
    auto description = library.catalog().SharedDescription(view);
    // The first readable bound view ends the loop even when its Id is empty; the default view is
    // then tried, not a later bound one.
    if (description && IsBoundTo(view, device_id)) {
      bound = (*description)->MetaInfo;
      break;
    }
  }
  if (bound && !bound->Id.empty()) {
    return std::move(*bound);
  }
  if (fallback && !fallback->Id.empty()) {
    return std::move(*fallback);
  }
  return make_error(std::string(kNoViewSelected));
}

std::optional<Result<std::filesystem::path>> SelectedViewDirectory::Known() {
  std::shared_ptr<const Kept> kept;
  {
    // The lock covers only the copy of the pointer. The record behind it is const and replaced
    // whole, so it can be compared and read without the lock.
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (!kept || kept->generation != library_.catalog().Generation() ||
      kept->device_id != library_.CurrentDeviceId()) {
    return std::nullopt;
  }
  return kept->directory;
}

Result<std::filesystem::path> SelectedViewDirectory::Read() {
  // Both are taken before hmi.db is read: what is read is at least as new as what it is kept
  // under, so it is never kept past a change.
  const std::uint64_t generation = library_.catalog().Generation();
  // If a write moves the generation from 5 to 6 during the read, the result is kept under 5 and
  // Known turns it down.
  std::string device_id = library_.CurrentDeviceId();
  auto directory = library_.GetSelectedViewPath();
  // Having no view selected is kept like a path, which spares a read per request; other errors are
  // not, so the next call tries again.
  if (directory || directory.error() == kNoViewSelected) {
    auto kept = std::make_shared<const Kept>(Kept{generation, std::move(device_id), directory});
    std::lock_guard lock(mutex_);
    kept_ = std::move(kept);
  }
  return directory;
}

DataRulesSource MakeDataRulesSource(ViewLibrary& library) {
  return [&library](std::string_view device_id) { return GetSharedDataRules(library, device_id); };
}

}  // namespace lumivar::library
