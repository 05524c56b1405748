// The direct view catalog: every read goes to hmi.db or to the description file.
#include "library/view_catalog.h"

namespace lumivar::library {

Result<std::vector<View>> DirectViewCatalog::LiveViews() {
  Query newest_first;
  newest_first.descending = true;
  return database_.list<View>(newest_first);
}

Result<View> DirectViewCatalog::LiveView(std::uint64_t id) {
  return database_.find<View>(id);
}

Result<ViewSettings> DirectViewCatalog::Settings() {
  return database_.first<ViewSettings>(Query{});
}

Result<DeviceView> DirectViewCatalog::Description(const View& view) {
  return GetViewInfo(view, views_root_);
}

}  // namespace lumivar::library
