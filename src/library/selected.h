// The descriptions of the selected views: the data rules for the device that sent a message,
// and the alarm definitions and project data of the view selected for the current device id.
// Each has its own rule for an unreadable bound view and for what counts as present.
#pragma once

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

}  // namespace lumivar::library
