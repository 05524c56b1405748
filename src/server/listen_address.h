// Where the HTTP server listens: the LUMIVAR_LISTEN setting, "host:port" in the form Go's net
// package writes it (":8149", "127.0.0.1:8149", "[::1]:8149").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace lumivar::server {

inline constexpr const char* kListenVariable = "LUMIVAR_LISTEN";
inline constexpr std::string_view kDefaultListen = ":8149";

struct ListenAddress {
  std::string host;  // an IP address without brackets; empty: every interface
  std::uint16_t port = 8149;
  std::string text;  // as given, for messages

  // The address a browser on this machine opens: the host itself, 127.0.0.1 for every
  // interface, IPv6 hosts in brackets; without a trailing slash.
  std::string local_url() const;
};

// Parses "host:port". The host is empty or an IPv4 or IPv6 address (no names: the setting picks
// one of the machine's addresses); the port is 1 to 65535.
Result<ListenAddress> parse_listen_address(std::string_view text);

// The setting from the environment; unset or empty: kDefaultListen.
Result<ListenAddress> listen_address_from_environment(
    const std::function<const char*(const char*)>& lookup);

}  // namespace lumivar::server
