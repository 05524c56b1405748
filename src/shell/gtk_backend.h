// The window shell's backend on GTK 3 and WebKitGTK 4.1, in a module of its own (lumivar-gtk.so
// beside the executable) loaded on first use. Builds without GTK have none.
#pragma once

#include <memory>
#include <string>

#include "app/result.h"
#include "shell/backend.h"
#include "shell/page_source.h"

namespace lumivar::shell {

struct AppInfo {
  std::string name;
  std::string description;
};

// True when this build carries the GTK backend.
bool gtk_backend_built();

// Opens the display and prepares the web context that serves `pages` on the page origin. An
// error when the module cannot be loaded, the display cannot be opened or the build has no GTK
// backend. The calling thread
// becomes the interface thread.
Result<std::unique_ptr<Backend>> make_gtk_backend(const AppInfo& app, PageSource pages);

}  // namespace lumivar::shell
