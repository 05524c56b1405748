// The descriptions of the selected views.
#include "library/selected.h"

#include <optional>
#include <string>

namespace lumivar::library {
namespace {

// The default view, empty when none is set; other errors are passed on.
Result<std::optional<View>> default_view_if_set(ViewLibrary& library) {
  auto view = library.GetDefaultView();
  if (view) {
    return std::optional<View>(std::move(*view));
  }
  if (view.error() == kDefaultViewNotSet) {
    return std::optional<View>();
  }
  return make_error(view.error());
}

}  // namespace

Result<SharedDataRules> GetSharedDataRules(ViewLibrary& library, std::string_view device_id) {
  // The common case, with the default view set and live: both tables from one look at hmi.db.
  auto tables = library.catalog().Tables();
  if (!tables) {
    return make_error(tables.error());
  }
  if (const View* default_view = FindDefaultView(*tables->views, tables->settings);
      default_view != nullptr) {
    const View* bound = FindBoundView(*tables->views, device_id);
    return library.catalog().Rules(bound != nullptr ? *bound : *default_view);
  }
  // No default, or one to repair: as the library decides it.
  auto default_view = default_view_if_set(library);
  if (!default_view) {
    return make_error(default_view.error());
  }
  auto views = library.catalog().LiveViews();
  if (!views) {
    return make_error(views.error());
  }
  const View* source = FindBoundView(*views, device_id);
  if (source == nullptr) {
    if (!*default_view) {
      return make_error(std::string(kDefaultViewNotSet));
    }
    source = &**default_view;
  }
  return library.catalog().Rules(*source);
}

Result<std::vector<DataRule>> GetDataRules(ViewLibrary& library, std::string_view device_id) {
  auto rules = GetSharedDataRules(library, device_id);
  if (!rules) {
    return make_error(rules.error());
  }
  return **rules;
}

Result<std::vector<AlarmDefinition>> GetSelectedViewAlarmDefinitions(ViewLibrary& library) {
  auto views = library.catalog().LiveViews();
  if (!views) {
    return make_error(views.error());
  }
  auto default_view = default_view_if_set(library);
  if (!default_view) {
    return make_error(default_view.error());
  }
  std::optional<std::vector<AlarmDefinition>> fallback;
  if (*default_view) {
    if (auto description = library.catalog().SharedDescription(**default_view); description) {
      fallback = (*description)->AlarmDefinitions;
    }
  }
  std::optional<std::vector<AlarmDefinition>> bound;
  if (const View* view = FindBoundView(*views, library.CurrentDeviceId()); view != nullptr) {
    if (auto description = library.catalog().SharedDescription(*view); description) {
      bound = (*description)->AlarmDefinitions;
    }
  }
  if (bound) {
    return std::move(*bound);
  }
  if (fallback) {
    return std::move(*fallback);
  }
  return make_error(std::string(kNoViewSelected));
}

Result<MetaInfo> GetSelectedViewMetaInfo(ViewLibrary& library) {
  auto default_view = default_view_if_set(library);
  if (!default_view) {
    return make_error(default_view.error());
  }
  std::optional<MetaInfo> fallback;
  if (*default_view) {
    if (auto description = library.catalog().SharedDescription(**default_view); description) {
      fallback = (*description)->MetaInfo;
    }
  }
  auto views = library.catalog().LiveViews();
  if (!views) {
    return make_error(views.error());
  }
  const std::string device_id = library.CurrentDeviceId();
  std::optional<MetaInfo> bound;
  // Every visited view's description is read, bound or not, until a readable bound one.
  for (const View& view : *views) {
    auto description = library.catalog().SharedDescription(view);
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

DataRulesSource MakeDataRulesSource(ViewLibrary& library) {
  return [&library](std::string_view device_id) { return GetSharedDataRules(library, device_id); };
}

}  // namespace lumivar::library
