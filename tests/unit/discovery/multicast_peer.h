// A test participant of discovery: sends announcements to the group through the loopback
// interface from a chosen local address, and listens on the group to see what others send.
// Only for private network namespaces with nothing but loopback (scripts/isolated).
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "support/socket.h"

namespace lumivar::test {

inline constexpr const char* kDiscoveryGroup = "239.255.255.250";
inline constexpr std::uint16_t kDiscoveryPort = 9999;

// True when every network interface of this process is a loopback interface, so that nothing
// sent can leave the machine.
inline bool network_is_private() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return false;
  }
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) == 0) {
      return false;
    }
  }
  return true;
}

// Gives the loopback interface one more address (inside the private namespace only).
inline bool add_loopback_address(const std::string& address) {
  if (!network_is_private()) {
    return false;
  }
  const std::string command = "ip addr add " + address + "/32 dev lo 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

namespace detail {

inline in_addr ipv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + text);
  }
  return addr;
}

inline void check(int rc, const char* what) {
  if (rc != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

inline ip_mreqn loopback_request() {
  ip_mreqn request{};
  request.imr_multiaddr = ipv4(kDiscoveryGroup);
  request.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
  return request;
}

}  // namespace detail

class MulticastPeer {
 public:
  // Sends from `source`, a local address, on an ephemeral port.
  explicit MulticastPeer(const std::string& source = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (!fd_.valid()) {
      throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = detail::ipv4(source);
    detail::check(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local),
                  "bind");
    const ip_mreqn request = detail::loopback_request();
    detail::check(::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request),
                  "IP_MULTICAST_IF");
  }

  void send(std::string_view payload) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr = detail::ipv4(kDiscoveryGroup);
    group.sin_port = htons(kDiscoveryPort);
    const auto n = ::sendto(fd_.get(), payload.data(), payload.size(), 0,
                            reinterpret_cast<const sockaddr*>(&group), sizeof group);
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "sendto");
    }
  }

 private:
  UniqueFd fd_;
};

struct Datagram {
  std::string payload;
  std::string sender;  // address without port
  std::uint16_t sender_port = 0;
  int ttl = -1;
};

// Joins the group on loopback and receives what is sent to it, with each datagram's TTL.
class MulticastListener {
 public:
  MulticastListener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (!fd_.valid()) {
      throw std::system_error(errno, std::generic_category(), "socket");
    }
    const int on = 1;
    detail::check(::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on),
                  "SO_REUSEADDR");
    detail::check(::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), "IP_RECVTTL");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = detail::ipv4(kDiscoveryGroup);
    local.sin_port = htons(kDiscoveryPort);
    detail::check(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local),
                  "bind");
    const ip_mreqn request = detail::loopback_request();
    detail::check(::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request),
                  "IP_ADD_MEMBERSHIP");
  }

  // The next datagram, or nothing when none arrives within `timeout`.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    std::string buffer(70'000, '\0');
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      return std::nullopt;
    }
    Datagram out;
    out.payload.assign(buffer.data(), static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    out.sender = text;
    out.sender_port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        std::memcpy(&out.ttl, CMSG_DATA(c), sizeof out.ttl);
      }
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

}  // namespace lumivar::test
