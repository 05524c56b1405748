// The route of the interface's pages.
#pragma once

#include "server/router.h"
#include "ui/page_tree.h"

namespace lumivar::ui {

// Any method at "/*": the files of `pages`, served on the I/O threads (they never wait).
// `pages` must outlive the router.
void register_routes(server::Router& router, const PageTree& pages);

}  // namespace lumivar::ui
