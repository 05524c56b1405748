// The discovery record `Info` that every participant announces, the virtual node `VNode` of a
// device-side peer, and the two records this program puts into the table itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/binding.h"
#include "json/date_time.h"

namespace lumivar::discovery {

inline constexpr std::string_view kRoleHmi = "hmi";
inline constexpr std::string_view kRoleForwarder = "forwarder";
inline constexpr std::string_view kRoleVorlan = "vorlan";

// A virtual node of a device-side peer: the node through which a device is addressed.
struct VNode {
  std::string ID;
  std::string Name;
  std::string Serial;  // serial of the device the node stands for

  static constexpr auto json_members =
      json::members(json::member("ID", &VNode::ID), json::member("Name", &VNode::Name),
                    json::member("Serial", &VNode::Serial));

  friend bool operator==(const VNode&, const VNode&) = default;
};

// One participant as announced on the wire and as kept in the table.
struct Info {
  std::string Role;
  std::string FriendlyName;
  std::string Serial;
  std::string Version;
  std::string BuildDate;
  std::string Runtime;
  std::string Address;  // the sender as the receiver saw it; never announced
  std::string Platform;
  std::string Arch;
  json::DateTime StartedOn;
  json::DateTime LastSeen;  // receive time of the latest announcement
  std::string HMIPort;
  std::string MQTTPort;
  bool NoExpiry = false;  // local only: expiry never removes the entry
  std::vector<VNode> VNodes;

  static constexpr auto json_members = json::members(
      json::member("role", &Info::Role), json::member("friendly_name", &Info::FriendlyName),
      json::member("uuid", &Info::Serial), json::member("version", &Info::Version),
      json::member("build_date", &Info::BuildDate), json::member("runtime", &Info::Runtime),
      json::member("address", &Info::Address, json::Omit::empty),
      json::member("platform", &Info::Platform), json::member("arch", &Info::Arch),
      json::member("started_on", &Info::StartedOn), json::member("last_seen", &Info::LastSeen),
      json::member("hmi_port", &Info::HMIPort), json::member("mqtt_port", &Info::MQTTPort),
      json::member("vnodes", &Info::VNodes, json::Omit::empty));

  friend bool operator==(const Info&, const Info&) = default;
};

// The forwarder on this machine that the table holds from the start and never expires.
Info builtin_forwarder();

// The names of the platform and processor this program was built for, as the other
// participants spell them ("linux", "windows"; "amd64", "arm64").
std::string_view platform_name();
std::string_view arch_name();
// The compiler and standard library the program was built with, e.g. "gcc 12.2.0".
std::string_view runtime_name();

// This program's own announcement, built once when discovery starts.
Info announcement(std::string_view version, std::string_view build_date,
                  const json::DateTime& started_on);

// The datagram payload of `info`: compact JSON without a trailing newline.
std::string announcement_payload(const Info& info);

// Reads a received datagram. Never fails: members that cannot be read are left empty, so text
// that is not JSON at all gives an empty record.
Info decode_announcement(std::string_view payload);

}  // namespace lumivar::discovery
