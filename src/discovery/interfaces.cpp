// Network interfaces from getifaddrs.
#include "discovery/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace lumivar::discovery {
namespace {

// As the deleter of a unique_ptr, it frees the whole list on every way out of the function below,
// also when a vector throws while growing.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

// The system reports one entry per address, not per interface, so entries are folded by name: an
// interface with one IPv4 and one IPv6 address becomes a single element, with one text in its ipv4
// list.
Result<std::vector<NetworkInterface>> list_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return make_error(std::string("getifaddrs: ") + std::strerror(errno));
  }
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<NetworkInterface> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) {
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetworkInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetworkInterface iface;
      iface.name = a->ifa_name;
      // The result is 0 when the name no longer exists; such an interface then sorts to the front.
      iface.index = ::if_nametoindex(a->ifa_name);
      out.push_back(std::move(iface));
      // push_back may have moved the elements, so the iterator is taken anew.
      it = std::prev(out.end());
    }
    // Every entry of an interface carries the same flags.
    it->up = (a->ifa_flags & IFF_UP) != 0;
    it->loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    it->multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    // An entry may carry no address at all; its interface is still listed, with its flags.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      sockaddr_in addr{};
      // Copied rather than cast, which avoids reading through a pointer of another type.
      std::memcpy(&addr, a->ifa_addr, sizeof addr);
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
        it->ipv4.emplace_back(text);
      }
    }
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return out;
}

bool sends_announcements(const NetworkInterface& iface) {
  return iface.up && (iface.loopback || iface.multicast) && !iface.ipv4.empty();
}

std::vector<NetworkInterface> sending_interfaces(const std::vector<NetworkInterface>& all) {
  std::vector<NetworkInterface> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), sends_announcements);
  return out;
}

std::vector<std::string> parse_interface_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further separator the npos is cut to the text's size, and the next step ends the
    // loop. "eth0, lo" gives "eth0" (0 to 4), an empty piece at 5 that is skipped, then "lo" (6 to
    // 8).
    const std::size_t end = std::min(text.find_first_of(", \t\n", at), text.size());
    std::string name(text.substr(at, end - at));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
    at = end + 1;
  }
  return names;
}

std::vector<std::string> interface_names_from_environment(
    const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup(kInterfacesVariable);
  return value == nullptr ? std::vector<std::string>{} : parse_interface_names(value);
}

// Names that match no interface are ignored; when none matches, the result is empty, not
// everything.
std::vector<NetworkInterface> named_interfaces(const std::vector<NetworkInterface>& all,
                                               const std::vector<std::string>& names) {
  if (names.empty()) {
    return all;
  }
  std::vector<NetworkInterface> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const NetworkInterface& i) {
    return std::find(names.begin(), names.end(), i.name) != names.end();
  });
  return out;
}

}  // namespace lumivar::discovery
