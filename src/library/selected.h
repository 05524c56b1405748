// The descriptions of the selected views: the data rules for the device that sent a message,
// and the alarm definitions and project data of the view selected for the current device id.
// Each has its own rule for an unreadable bound view and for what counts as present.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "library/data_rule.h"
#include "library/view_info.h"
#include "library/view_library.h"

namespace lumivar::library {

// The rules of the view bound to `device_id`, else those of the default view. An unreadable
// bound view is an error; the default view is not tried then.
Result<std::vector<DataRule>> GetDataRules(ViewLibrary& library, std::string_view device_id);

// The "alarm_definitions" of the view bound to the current device id when its file has the
// member (an empty array counts), else those of the default view, else kNoViewSelected. An
// unreadable bound view ends the search for a bound list.
Result<std::vector<AlarmDefinition>> GetSelectedViewAlarmDefinitions(ViewLibrary& library);

// The "meta_info" of the newest readable view bound to the current device id when its "id" is
// not empty, else that of the default view when its "id" is not empty, else kNoViewSelected.
// Unreadable views are passed over.
Result<MetaInfo> GetSelectedViewMetaInfo(ViewLibrary& library);

// GetDataRules without copying the rules, as the live data bridge takes them.
Result<SharedDataRules> GetSharedDataRules(ViewLibrary& library, std::string_view device_id);

// GetSharedDataRules as a source for the live data bridge. The library must outlive the source.
DataRulesSource MakeDataRulesSource(ViewLibrary& library);

// The directory of the selected view (ViewLibrary::GetSelectedViewPath), kept so that its files
// can be served without a look at hmi.db per request. What is kept stands while the catalog's
// Generation() and the current device id are those it was read with: a write of this program
// to the views or their settings, a new current device, or another program's write (noticed
// within the catalog's watch interval) makes it stale.
class SelectedViewDirectory {
 public:
  explicit SelectedViewDirectory(ViewLibrary& library) : library_(library) {}

  // The directory as kept, or nothing when it must be read anew. Never reads hmi.db.
  std::optional<Result<std::filesystem::path>> Known();
  // Reads the directory anew and keeps it (not a failure to read hmi.db).
  Result<std::filesystem::path> Read();

 private:
  struct Kept {
    std::uint64_t generation = 0;
    std::string device_id;
    Result<std::filesystem::path> directory;
  };

  ViewLibrary& library_;
  std::mutex mutex_;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace lumivar::library
