// Which Host header values name this machine. A page that a foreign name resolves to this
// machine's address (DNS rebinding) sends that foreign name, and is refused.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::server {

// More host names or addresses this machine is reached by, separated by commas.
inline constexpr const char* kAllowedHostsVariable = "LUMIVAR_ALLOWED_HOSTS";

class HostRule {
 public:
  // This machine's names only.
  HostRule() : HostRule(std::vector<std::string>{}) {}
  // `extra`: further names or address literals, compared without regard to case.
  explicit HostRule(std::vector<std::string> extra);
  // The extra names from kAllowedHostsVariable's value (nullptr: none).
  static HostRule from_setting(const char* value);

  // A copy starts with no interface addresses read.
  HostRule(const HostRule& other) : extra_(other.extra_) {}
  HostRule& operator=(const HostRule&) = delete;

  // Whether a Host header value ("name", "name:port", "[v6]:port") names this machine: a
  // loopback name or address, a name under "localhost", one of the addresses of this machine's
  // interfaces, its host name (also the first label of it), or one of the extra names. An absent
  // header (empty) passes: browsers always send one, so it cannot come from a rebound page.
  bool allows(std::string_view host_header) const;

 private:
  // The interface addresses and host names, read again when a name is not found and the last
  // read is older than kRefreshAfter (addresses change with DHCP, cables and VPNs).
  static constexpr std::chrono::seconds kRefreshAfter{2};
  bool known_locally(const std::string& host) const;

  std::vector<std::string> extra_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> local_;  // guarded by mutex_
  mutable std::chrono::steady_clock::time_point read_at_{};
};

// The host part of a Host header value, lower-cased, without port and IPv6 brackets; empty when
// the value cannot be split.
std::string host_of(std::string_view host_header);

}  // namespace lumivar::server
