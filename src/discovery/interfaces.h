// The machine's network interfaces as discovery uses them: which ones send the announcement,
// and which ones join the multicast group.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// The setting that limits discovery to some interfaces: their names, separated by commas or
// spaces. Unset or empty: every interface.
inline constexpr const char* kInterfacesVariable = "LUMIVAR_DISCOVERY_INTERFACES";

// The names in a setting's text, in order, without duplicates; empty for a blank text.
std::vector<std::string> parse_interface_names(std::string_view text);

// The names from the environment; empty (every interface) when unset.
std::vector<std::string> interface_names_from_environment(
    const std::function<const char*(const char*)>& lookup);

// The interfaces of `all` named in `names`, in the order of `all`; all of them when `names` is
// empty.
std::vector<NetworkInterface> named_interfaces(const std::vector<NetworkInterface>& all,
                                               const std::vector<std::string>& names);

}  // namespace lumivar::discovery
