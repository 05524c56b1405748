// Builds the router of the local server from the subsystems' handlers.
#pragma once

#include <memory>

#include "server/pipeline.h"
#include "ui/page_tree.h"

namespace lumivar {

// The router with its middleware: the page files at "/*" and every API route.
std::shared_ptr<const server::Pipeline> GetRouter(const ui::PageTree& pages, bool verbose);

}  // namespace lumivar
