// The HTTP routes of the view library: listing, upload, removal, default view, device bindings,
// rescan, the current device, the selected view's descriptions, and the selected view's files
// under "/view/".
#pragma once

#include "app/event_bus.h"
#include "library/selected.h"
#include "library/view_library.h"
#include "server/http.h"
#include "server/router.h"

namespace lumivar::library {

// The name of the window event on which every page reloads itself.
inline constexpr std::string_view kReloadWindow = "reload-window";

// The last element of a file name as a browser may send it with its folders.
std::string_view last_element(std::string_view name);

// The handlers. Each reads its request, calls the library, emits "reload-window" where the
// library or the current device changed (before replying), and answers with the envelope.
class ViewApi {
 public:
  ViewApi(ViewLibrary& library, EventBus& events) : library_(library), events_(events) {}

  void getViews(server::Request& request, server::Reply& reply);
  void addView(server::Request& request, server::Reply& reply);
  void deleteView(server::Request& request, server::Reply& reply);
  void setDefaultView(server::Request& request, server::Reply& reply);
  void getDefaultView(server::Request& request, server::Reply& reply);
  void updateBindDevices(server::Request& request, server::Reply& reply);
  void refreshLocalViews(server::Request& request, server::Reply& reply);
  void changeView(server::Request& request, server::Reply& reply);
  void currentViewInfo(server::Request& request, server::Reply& reply);
  // GET "/view/*": the files of the view selected for the current device.
  void dynamicView(server::Request& request, server::Reply& reply);

 private:
  void reload_windows();

  ViewLibrary& library_;
  EventBus& events_;
  SelectedViewDirectory selected_{library_};
};

}  // namespace lumivar::library
