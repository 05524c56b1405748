// Command line of the forwarder simulator: ports, broker, simulated devices, rate, announcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace forwarder_sim {

// One simulated device behind the forwarder.
struct DeviceConfig {
  std::string uuid;
  std::string friendly_name;
  // Non-empty when the device is also announced as a virtual node of the "vorlan" peer.
  std::string vnode_id;
};

struct Options {
  std::string http_host = "127.0.0.1";
  std::uint16_t http_port = 8194;
  std::string broker_host = "127.0.0.1";
  std::uint16_t broker_port = 1884;
  // Port announced as "mqtt_port"; the broker's port unless given.
  std::uint16_t announced_mqtt_port = 0;
  std::vector<DeviceConfig> devices;
  double rate_hz = 2.0;  // data messages per second and device
  // IPv4 address of the interface the announcements leave on; empty: do not announce.
  std::string announce_interface = "127.0.0.1";
  bool announce_vorlan = false;
  std::string friendly_name = "Lumivar forwarder simulator";
  std::string serial = "forwarder-sim-0001";
  std::string vorlan_serial = "vorlan-sim-0001";
  std::string arch = "amd64";
  bool quiet = false;

  std::string broker_address() const { return broker_host + ":" + std::to_string(broker_port); }
  std::uint16_t mqtt_port() const {
    return announced_mqtt_port != 0 ? announced_mqtt_port : broker_port;
  }
};

// The outcome of reading the command line: options to run with, or a text to print and the
// exit status to end with (help: 0, a bad argument: 2).
struct ParseResult {
  std::optional<Options> options;
  std::string message;
  int exit_status = 0;
};

ParseResult parse_options(const std::vector<std::string>& args);

std::string usage();

// The devices used when the command line names none.
std::vector<DeviceConfig> default_devices();

}  // namespace forwarder_sim
