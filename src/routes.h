// Builds the router of the local server from the subsystems' handlers.
#pragma once

#include <memory>

#include "accounts/account_api.h"
#include "app/event_bus.h"
#include "audit/trail.h"
#include "bridge/current_hub.h"
#include "bridge/device_hub.h"
#include "bridge/device_writer.h"
#include "bridge/tunnel.h"
#include "bridge/ws_message.h"
#include "discovery/table.h"
#include "library/view_library.h"
#include "server/pipeline.h"
#include "shell/desktop.h"
#include "ui/page_tree.h"

namespace lumivar {

// The long-lived pieces the routes serve. Everything here must outlive the router.
struct RouterServices {
  library::ViewLibrary& views;
  EventBus& events;
  const discovery::DiscoveryTable& discovery;
  accounts::Accounts& accounts;
  accounts::Notifier notify_device;
  bridge::Hub& hub;
  bridge::SimpleHub& current_hub;
  bridge::DeviceWriter& device_writer;
  bridge::TunnelRegistry& tunnels;
  // The bridge's shared queues, read for their depths by "/metrics".
  const bridge::MessageQueue& from_device;
  const bridge::MessageQueue& to_device;
  const bridge::ByteQueue& current_feed;
  shell::DesktopSlot& desktop;
  // Security events of every route and of the middleware.
  audit::Trail& audit;
};

// The router with its middleware: the page files at "/*", every API route and "/metrics".
// Building it starts the two WebSocket hub tasks and the device writer task.
std::shared_ptr<const server::Pipeline> GetRouter(const ui::PageTree& pages, bool verbose,
                                                  RouterServices& services);

}  // namespace lumivar
