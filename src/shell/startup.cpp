// Start-up of the desktop: the shell, its services and the viewer window, then the run.
#include "shell/startup.h"

#include <memory>
#include <utility>

#include "shell/gtk_backend.h"
#include "ui/page_server.h"

namespace lumivar::shell {

// Joins the page server, the native backend, the bound services and the viewer window, then gives
// the calling thread to the shell's run. The backend is made first because the shell takes it
// over. A failure before the run returns its error and leaves `slot` untouched.
bool has_window_shell() {
  return gtk_backend_built();
}

Status RunDesktop(const Options& options, const ui::PageTree& pages, AddViewFileFn add_view_file,
                  KeyValueTable& key_values, DesktopSlot& slot) {
  auto page_server = std::make_shared<ui::PageServer>(pages);
  // The lambda shares ownership of the page server, which so lives as long as the page source.
  PageSource source([page_server](server::Request& request, server::Reply& reply) {
    page_server->serve(request, reply);
  });
  const std::string product(kProductName);
  auto backend = make_gtk_backend(AppInfo{product, product}, std::move(source));
  if (!backend) {
    return Error{backend.error()};
  }
  std::vector<BoundService> services;
  services.push_back(bind_system_info_service());
  services.push_back(bind_kv_store(KVStore(key_values)));
  auto desktop = std::make_shared<Desktop>(
      std::make_unique<Shell>(std::move(*backend), std::move(services)), std::move(add_view_file));
  if (auto opened = desktop->open_viewer(options); !opened) {
    return opened;
  }
  slot.remember(desktop);
  return desktop->run();
}

}  // namespace lumivar::shell
