// The reads that view selection makes on every request and every device message: the live
// views, the default-view setting and the view descriptions. They all go through ViewCatalog,
// so that a catalog that keeps copies can take the place of the direct one without any caller
// changing. Writes to the views and view_settings tables go through ViewLibrary, which calls
// Changed() after each of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/result.h"
#include "library/database.h"
#include "library/rows.h"
#include "library/view_info.h"

namespace lumivar::library {

class ViewCatalog {
 public:
  virtual ~ViewCatalog() = default;

  // All live views, newest (highest id) first.
  virtual Result<std::vector<View>> LiveViews() = 0;
  // The live view with this id, or kRecordNotFound.
  virtual Result<View> LiveView(std::uint64_t id) = 0;
  // The live view_settings row with the smallest id, or kRecordNotFound.
  virtual Result<ViewSettings> Settings() = 0;
  // The description of a view, read whole (see GetViewInfo).
  virtual Result<DeviceView> Description(const View& view) = 0;
  // The views or view_settings tables were written.
  virtual void Changed() = 0;
};

// Reads the database and the description files anew on every call.
class DirectViewCatalog final : public ViewCatalog {
 public:
  DirectViewCatalog(Database& database, std::filesystem::path views_root)
      : database_(database), views_root_(std::move(views_root)) {}

  Result<std::vector<View>> LiveViews() override;
  Result<View> LiveView(std::uint64_t id) override;
  Result<ViewSettings> Settings() override;
  Result<DeviceView> Description(const View& view) override;
  void Changed() override {}

 private:
  Database& database_;
  std::filesystem::path views_root_;
};

}  // namespace lumivar::library
