// Start-up of the desktop: the window shell with its bound services, the viewer window, and the
// shell's run on the entry thread.
#pragma once

#include "app/options.h"
#include "app/result.h"
#include "shell/desktop.h"
#include "shell/services.h"
#include "ui/page_tree.h"

namespace lumivar::shell {

// True when this build can open windows at all; without it the program serves in backend mode.
bool has_window_shell();

// Creates the window shell (named Lumivar, serving `pages` to its windows, with
// SystemInfoService and KVStore bound), creates the viewer window from `options` with its
// closing handler, registers the "post-message" listener, remembers the desktop in `slot`, and
// runs the shell on the calling thread until its last window has closed. `pages` and
// `key_values` must live as long as the process. An error when the shell cannot be created or
// its run fails.
Status RunDesktop(const Options& options, const ui::PageTree& pages, AddViewFileFn add_view_file,
                  KeyValueTable& key_values, DesktopSlot& slot = process_desktop());

}  // namespace lumivar::shell
