// The simulator's multicast announcements: the discovery records it sends as a forwarder and,
// optionally, as a device-side "vorlan" peer with virtual nodes, and the sender that puts them
// on one interface every second.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace forwarder_sim {

inline constexpr const char* kDiscoveryGroup = "239.255.255.250";
inline constexpr unsigned short kDiscoveryPort = 9999;
inline constexpr int kDiscoveryTtl = 2;

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone offset, Z for UTC.
std::string rfc3339_local(std::chrono::system_clock::time_point time);

// The record of role "forwarder": "mqtt_port", "hmi_port", "arch" and "friendly_name" filled.
nlohmann::ordered_json forwarder_record(const Options& options, const std::string& started_on);

// The record of role "vorlan", listing the devices that have a virtual node id; nothing when
// none has one.
std::optional<nlohmann::ordered_json> vorlan_record(const Options& options,
                                                    const std::string& started_on);

class Announcer {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  // `payloads` are sent one after the other on every round.
  Announcer(boost::asio::io_context& io, std::string interface_address,
            std::vector<std::string> payloads);

  // Opens the socket bound to the interface; an error text when that fails.
  std::optional<std::string> start();

 private:
  void send_round();
  void schedule();

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string interface_address_;
  std::vector<std::string> payloads_;
  boost::asio::ip::udp::endpoint group_;
  bool send_error_logged_ = false;
};

}  // namespace forwarder_sim
