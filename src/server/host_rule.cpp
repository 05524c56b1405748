// Which Host header values name this machine.
#include "server/host_rule.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace lumivar::server {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holding a byte above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// An address literal in its canonical text ("::ffff:127.0.0.1" becomes "127.0.0.1"), or the
// name unchanged.
std::string canonical(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) {
    return host;
  }
  // Without this step a mapped address and its plain IPv4 form would differ as text, and the
  // lookups compare text exactly.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// The addresses of this machine's interfaces and its host name (and that name's first label).
std::vector<std::string> read_local_names() {
  // Interfaces and host name are read independently, so if one source fails the names of the other
  // are still returned.
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) {
        continue;
      }
      std::array<char, INET6_ADDRSTRLEN> text{};
      const void* raw = nullptr;
      if (entry->ifa_addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      }
      // Entries of other address families, such as link-layer ones, leave `raw` null and are
      // passed over.
      if (raw != nullptr &&
          ::inet_ntop(entry->ifa_addr->sa_family, raw, text.data(), text.size()) != nullptr) {
        // Stored in the same canonical text that allows() produces, so equal addresses are equal
        // strings.
        names.push_back(canonical(text.data()));
      }
    }
    ::freeifaddrs(list);
  }
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even when it was cut off.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    std::string name = lower(host.data());
    names.push_back(name);
    // "box.lan" adds "box" as well; a name starting with a dot would add an empty label and is
    // left alone.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
      names.push_back(name.substr(0, dot));
    }
  }
  return names;
}

}  // namespace

// "[::1]:8149" gives "::1" and "Example.COM.:80" gives "example.com". The port is cut off without
// being checked.
std::string host_of(std::string_view header) {
  std::string_view host = header;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      return {};
    }
    std::string_view rest = host.substr(close + 1);
    // Only a port may follow the closing bracket, so "[::1]x" yields empty text.
    if (!rest.empty() && rest.front() != ':') {
      return {};
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.find(':') != colon) {
      return {};  // an IPv6 address must be in brackets
    }
    host = host.substr(0, colon);
  }
  std::string out = lower(host);
  while (!out.empty() && out.back() == '.') {
    out.pop_back();  // the root label: "localhost." is "localhost"
  }
  return out;
}

HostRule::HostRule(std::vector<std::string> extra) {
  // Entries go through the same steps as a header value, which lets allows() compare with plain
  // equality. A port is dropped, an IPv6 entry needs its brackets, and an entry that comes out
  // empty is left out.
  for (const std::string& name : extra) {
    std::string host = canonical(host_of(trimmed(name)));
    if (!host.empty()) {
      extra_.push_back(std::move(host));
    }
  }
}

HostRule HostRule::from_setting(const char* value) {
  std::vector<std::string> names;
  std::string_view rest = value != nullptr ? value : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    // Empty pieces, as in "a,,b", are passed on here and dropped by the constructor.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return HostRule(std::move(names));
}

bool HostRule::allows(std::string_view header) const {
  if (header.empty()) {
    return true;
  }
  const std::string host = canonical(host_of(header));
  // Differs from the absent header above: a value was sent but no host could be taken from it, so
  // it is refused.
  if (host.empty()) {
    return false;
  }
  // These checks need no lock; the interface list is consulted last because it may have to be read
  // from the system.
  if (is_loopback(host) || std::find(extra_.begin(), extra_.end(), host) != extra_.end()) {
    return true;
  }
  return known_locally(host);
}

bool HostRule::known_locally(const std::string& host) const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool fresh =
      read_at_ != std::chrono::steady_clock::time_point{} && now - read_at_ < kRefreshAfter;
  // A hit counts whatever the age of the list; only a miss can lead to a new read.
  if (std::find(local_.begin(), local_.end(), host) != local_.end()) {
    return true;
  }
  // Limits the cost of unknown names: however many arrive, the system is asked about once per
  // kRefreshAfter. The lock is held during the read, so threads that waited for it find a fresh
  // list.
  if (fresh) {
    return false;
  }
  local_ = read_local_names();
  read_at_ = now;
  return std::find(local_.begin(), local_.end(), host) != local_.end();
}

}  // namespace lumivar::server
