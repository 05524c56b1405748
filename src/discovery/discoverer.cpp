// Multicast scans over Asio: one io_context per scan runs the sender's ticker and the receiver.
#include "discovery/discoverer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "app/logger.h"
#include "discovery/interfaces.h"

namespace lumivar::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

ip_mreqn interface_request(const asio::ip::address_v4& group, unsigned index) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group.to_uint());
  request.imr_address.s_addr = htonl(INADDR_ANY);
  request.imr_ifindex = static_cast<int>(index);
  return request;
}

// Joins the group on one interface; a failure only means no datagrams arrive through it.
void join_group(udp::socket& socket, const asio::ip::address_v4& group, unsigned index) {
  const ip_mreqn request = interface_request(group, index);
  (void)::setsockopt(socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                     sizeof request);
}

// Sends the payload once on every sending interface; failures of single sends are ignored.
void send_everywhere(udp::socket& socket, const std::vector<NetworkInterface>& senders,
                     const udp::endpoint& group, const std::string& payload) {
  for (const auto& iface : senders) {
    ip_mreqn request = interface_request(group.address().to_v4(), iface.index);
    // With the interface's address too, the datagrams carry it as their source address.
    error_code bad_address;
    const auto source = asio::ip::make_address_v4(iface.ipv4.front(), bad_address);
    if (!bad_address) {
      request.imr_address.s_addr = htonl(source.to_uint());
    }
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request,
                     sizeof request) != 0) {
      continue;
    }
    error_code ec;
    socket.set_option(asio::ip::multicast::hops(kMulticastTtl), ec);
    if (ec) {
      continue;
    }
    socket.send_to(asio::buffer(payload), group, 0, ec);
  }
}

}  // namespace

void handle_announcement(DiscoveryTable& table, std::string_view sender, std::string_view payload) {
  if (sender.starts_with("172.29")) {
    return;
  }
  Info info = decode_announcement(payload);
  info.Address = sender;
  table.update(std::move(info));
}

Discoverer::Discoverer(DiscoveryTable& table, Timing timing,
                       std::vector<std::string> interface_names)
    : table_(table), timing_(timing), interface_names_(std::move(interface_names)) {}

Discoverer::~Discoverer() {
  stop();
}

void Discoverer::start(std::string_view version, std::string_view build_date) {
  task_ = std::jthread([this, version = std::string(version), build_date = std::string(build_date)](
                           const std::stop_token& stop) { Discover(version, build_date, stop); });
}

void Discoverer::stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Discoverer::Discover(std::string_view version, std::string_view build_date,
                          const std::stop_token& stop) {
  const std::string payload =
      announcement_payload(announcement(version, build_date, json::DateTime::now()));
  std::unique_lock lock(wait_mutex_);
  while (!stop.stop_requested()) {
    Status status;
    try {
      status = scan(payload, stop);
    } catch (const std::exception& e) {
      status = make_error(e.what());
    }
    if (!status) {
      log::error("Error trying to discover peers: " + status.error());
    }
    // Returns early only when a stop is requested.
    wake_.wait_for(lock, stop, timing_.pause, [] { return false; });
  }
}

Status Discoverer::scan(const std::string& payload, const std::stop_token& stop) {
  auto listed = list_interfaces();
  if (!listed) {
    return make_error(listed.error());
  }
  const std::vector<NetworkInterface> all = named_interfaces(*listed, interface_names_);
  const std::vector<NetworkInterface> senders = sending_interfaces(all);
  if (senders.empty()) {
    if (!interface_names_.empty()) {
      std::string names;
      for (const auto& name : interface_names_) {
        names += (names.empty() ? "" : ",") + name;
      }
      return make_error("no multicast interface found among " + std::string(kInterfacesVariable) +
                        "=" + names);
    }
    return make_error("no multicast interface found");
  }

  asio::io_context io;
  const auto group_address = asio::ip::make_address_v4(kGroupAddress);
  const udp::endpoint group(group_address, kGroupPort);
  const std::string listen_text =
      "listen udp4 " + std::string(kGroupAddress) + ":" + std::to_string(kGroupPort) + ": ";

  udp::socket socket(io);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) {
    return make_error(listen_text + "socket: " + ec.message());
  }
  // Other participants on this machine listen on the same group and port.
  socket.set_option(udp::socket::reuse_address(true), ec);
  if (ec) {
    return make_error(listen_text + "setsockopt: " + ec.message());
  }
  socket.bind(group, ec);
  if (ec) {
    return make_error(listen_text + "bind: " + ec.message());
  }
  for (const auto& iface : all) {
    join_group(socket, group_address, iface.index);
  }
  if (!interface_names_.empty()) {
    // Only datagrams that arrive through an interface joined above, not through one that another
    // program on this machine joined.
    const int off = 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  }
  // Our own announcements come back to us like anyone else's.
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);

  std::string receive_error;
  std::vector<char> buffer(kReceiveBufferSize);
  udp::endpoint sender;
  std::function<void()> receive = [&] {
    socket.async_receive_from(asio::buffer(buffer), sender, [&](error_code error, std::size_t n) {
      if (error) {
        // Aborted means the scan closed the socket; anything else ends receiving for this scan.
        if (error != asio::error::operation_aborted) {
          receive_error = "read udp4 " + std::string(kGroupAddress) + ":" +
                          std::to_string(kGroupPort) + ": " + error.message();
        }
        return;
      }
      handle_announcement(table_, sender.address().to_string(), std::string_view(buffer.data(), n));
      receive();
    });
  };
  receive();

  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer ticker(io);
  std::size_t ticks = 0;
  std::function<void()> send = [&] {
    send_everywhere(socket, senders, group, payload);
    if (std::chrono::steady_clock::now() - started >= timing_.scan_length) {
      // That was the last send; closing ends the receiver too.
      error_code ignored;
      socket.close(ignored);
      return;
    }
    ++ticks;
    ticker.expires_at(started + ticks * timing_.send_interval);
    ticker.async_wait([&](error_code error) {
      if (!error) {
        send();
      }
    });
  };
  send();

  const std::stop_callback on_stop(stop, [&io] { io.stop(); });
  io.run();

  if (!receive_error.empty()) {
    return make_error(receive_error);
  }
  return {};
}

}  // namespace lumivar::discovery
