// The discovered "vorlan" peers handed to the device notification of the bridge.
#pragma once

#include <vector>

#include "bridge/device_writer.h"
#include "discovery/table.h"

namespace lumivar::discovery {

// Reads the table's "vorlan" list, in its order, each time the notification asks.
class DiscoveredVorlanPeers final : public bridge::VorlanPeers {
 public:
  // `table` must outlive this object.
  explicit DiscoveredVorlanPeers(const DiscoveryTable& table) : table_(table) {}

  std::vector<bridge::NotifyPeer> vorlanPeers() const override {
    std::vector<bridge::NotifyPeer> out;
    for (const Info& peer : table_.peers(kRoleVorlan)) {
      bridge::NotifyPeer& notify = out.emplace_back();
      notify.Serial = peer.Serial;
      notify.VNodes.reserve(peer.VNodes.size());
      for (const VNode& node : peer.VNodes) {
        notify.VNodes.push_back(bridge::NotifyNode{node.ID, node.Serial});
      }
    }
    return out;
  }

 private:
  const DiscoveryTable& table_;
};

}  // namespace lumivar::discovery
