// The simulator's multicast announcements.
#include "announcement.h"

#include <boost/asio/ip/multicast.hpp>
#include <cstdio>
#include <ctime>

#include "log.h"

namespace forwarder_sim {
namespace {

// Builds the JSON records the simulator announces and multicasts them on one interface.
// forwarder_record and vorlan_record fill the same base fields through base_record and differ in
// role, name, serial and the list of virtual nodes. Announcer holds finished payload texts, so a
// record built later does not reach it. Its start opens the socket, sends one round at once and
// arms a timer whose handler sends the next round and arms the timer again, so the io_context must
// run for announcements to go on.
constexpr const char* kVersion = "0.1.0-sim";
constexpr const char* kBuildDate = "2025-01-01";
constexpr const char* kRuntime = "c++20";
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Members are written in the order of these assignments, because ordered_json keeps insertion
// order. Both ports go out as text, not as numbers.
nlohmann::ordered_json base_record(const Options& options, const std::string& role,
                                   const std::string& friendly_name, const std::string& serial,
                                   const std::string& started_on) {
  nlohmann::ordered_json record;
  record["role"] = role;
  record["friendly_name"] = friendly_name;
  record["uuid"] = serial;
  record["version"] = kVersion;
  record["build_date"] = kBuildDate;
  record["runtime"] = kRuntime;
  record["platform"] = "linux";
  record["arch"] = options.arch;
  record["started_on"] = started_on;
  record["last_seen"] = kZeroTime;
  record["hmi_port"] = std::to_string(options.http_port);
  record["mqtt_port"] = std::to_string(options.mqtt_port());
  return record;
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Floor rounds down even before 1970, so the remainder is never negative: -0.25 s becomes second
  // -1 plus 750000000 ns, printed as ".75".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::time_t t = seconds.count();
  std::tm local{};
  localtime_r(&t, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = head;
  if (nanos.count() != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos.count()));
    std::string f = fraction;
    // Since nanos is not zero, a nonzero digit stops this loop before it reaches the point:
    // ".250000000" becomes ".25".
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  // Zone offsets stay within a day, so hours and minutes fit two digits each.
  const int magnitude = static_cast<int>((offset < 0 ? -offset : offset) % 86400);
  // The sign is printed apart from the absolute value, so the divisions work on positive numbers:
  // -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return out + zone;
}

nlohmann::ordered_json forwarder_record(const Options& options, const std::string& started_on) {
  return base_record(options, "forwarder", options.friendly_name, options.serial, started_on);
}

std::optional<nlohmann::ordered_json> vorlan_record(const Options& options,
                                                    const std::string& started_on) {
  auto nodes = nlohmann::ordered_json::array();
  for (const auto& device : options.devices) {
    if (device.vnode_id.empty()) {
      continue;
    }
    nlohmann::ordered_json node;
    node["ID"] = device.vnode_id;
    node["Name"] = device.friendly_name;
    node["Serial"] = device.uuid;
    nodes.push_back(std::move(node));
  }
  // Without a virtual node there is no record at all, rather than one with an empty "vnodes".
  if (nodes.empty()) {
    return std::nullopt;
  }
  auto record = base_record(options, "vorlan", options.friendly_name + " (vorlan)",
                            options.vorlan_serial, started_on);
  record["vnodes"] = std::move(nodes);
  return record;
}

Announcer::Announcer(boost::asio::io_context& io, std::string interface_address,
                     std::vector<std::string> payloads)
    : socket_(io),
      timer_(io),
      interface_address_(std::move(interface_address)),
      payloads_(std::move(payloads)),
      group_(boost::asio::ip::make_address_v4(kDiscoveryGroup), kDiscoveryPort) {}

// Each step runs only while ec is clear, so the text returned describes the first failure. The
// socket must be open before options can be set on it. A failed send does not make start fail.
std::optional<std::string> Announcer::start() {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const auto interface = ip::make_address_v4(interface_address_, ec);
  if (ec) {
    return "bad announce interface address " + interface_address_ + ": " + ec.message();
  }
  socket_.open(ip::udp::v4(), ec);
  if (!ec) {
    // Leaving through the chosen interface only: on loopback nothing reaches the network.
    socket_.set_option(ip::multicast::outbound_interface(interface), ec);
  }
  if (!ec) {
    socket_.set_option(ip::multicast::hops(kDiscoveryTtl), ec);
  }
  if (!ec) {
    // Lets listeners on this same host receive the announcements too.
    socket_.set_option(ip::multicast::enable_loopback(true), ec);
  }
  if (ec) {
    return "cannot announce on " + interface_address_ + ": " + ec.message();
  }
  send_round();
  schedule();
  return std::nullopt;
}

// A failed payload does not stop the ones after it. The error is logged once in the object's
// lifetime, so a lasting failure does not fill the log every second.
void Announcer::send_round() {
  for (const auto& payload : payloads_) {
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer(payload), group_, 0, ec);
    if (ec && !send_error_logged_) {
      log::error("announcement not sent on " + interface_address_ + ": " + ec.message());
      send_error_logged_ = true;
    }
  }
}

void Announcer::schedule() {
  timer_.expires_after(kInterval);
  // The handler captures this, so the Announcer must stay alive while the io_context can still run
  // it. A cancelled wait arrives with an error and ends the chain without touching a member.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    send_round();
    schedule();
  });
}

}  // namespace forwarder_sim
