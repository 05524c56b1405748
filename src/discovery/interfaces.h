// The machine's network interfaces as discovery uses them: which ones send the announcement,
// and which ones join the multicast group.
#pragma once

#include <string>
#include <vector>

#include "app/result.h"

namespace lumivar::discovery {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<std::string> ipv4;  // dotted addresses, in the order the system lists them
};

// Every interface of the machine, in the order of their indexes.
Result<std::vector<NetworkInterface>> list_interfaces();

// Whether the announcement goes out on `iface`: it is up, is a loopback or multicast-capable
// interface, and has an IPv4 address.
bool sends_announcements(const NetworkInterface& iface);

// The interfaces of `all` that send the announcement, in order.
std::vector<NetworkInterface> sending_interfaces(const std::vector<NetworkInterface>& all);

}  // namespace lumivar::discovery
