// Command line of the forwarder simulator.
#include "options.h"

#include <charconv>
#include <cmath>
#include <set>

namespace forwarder_sim {
namespace {

// Turns the command line into Options, or into a message and an exit status when there is nothing
// to run. parse_options() walks the arguments once, using small parsers that return nothing on bad
// text, and every error goes through fail(). Checks that involve several options wait until the
// walk is over: the default devices, duplicate ids and the matching of virtual nodes to devices.
// This is why --vnode may come before the --device it names.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<double> parse_rate(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // stod() stops at the first character it cannot use, so "2x" is caught by used being 1 and not
    // 2. It also accepts "inf" and "nan", hence isfinite(). The range keeps the ticker's period, 1
    // / rate, finite and at least 1 ms.
    if (used != text.size() || !std::isfinite(value) || value <= 0 || value > 1000) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    // stod() throws both for text without a number and for a number too large for a double.
    return std::nullopt;
  }
}

// "ID" or "ID=Friendly name"; the name defaults to the id.
std::optional<DeviceConfig> parse_device(const std::string& text) {
  DeviceConfig device;
  const auto eq = text.find('=');
  // Without '=' eq is npos, and substr() then takes the whole text. Only the first '=' splits:
  // "a=b=c" gives id "a" and name "b=c".
  device.uuid = text.substr(0, eq);
  device.friendly_name = eq == std::string::npos ? device.uuid : text.substr(eq + 1);
  // The id becomes an MQTT topic level: wildcards and separators would change the topic.
  if (device.uuid.empty() || device.uuid.find_first_of("/+#") != std::string::npos) {
    return std::nullopt;
  }
  return device;
}

// Leaves the options empty, which is how main() recognizes a failure, and sets exit status 2 to
// tell it from the 0 of --help.
ParseResult fail(const std::string& why) {
  return {std::nullopt, why + "\n" + usage(), 2};
}

}  // namespace

// The second device has a virtual node id, so device_list() adds vnode_root and vnode_id to its
// entry.
std::vector<DeviceConfig> default_devices() {
  return {
      {"sim-chiller-01", "模拟冷水机组 1", ""},
      {"sim-chiller-02", "模拟冷水机组 2", "vnode-02"},
  };
}

// The defaults in parentheses are plain text here; changing a default in Options means changing it
// here as well.
std::string usage() {
  return "usage: forwarder-sim [options]\n"
         "Simulates a forwarder (HTTP service, multicast announcement) and the devices behind\n"
         "it (MQTT data and commands on a broker that runs separately).\n"
         "  --http-host ADDR            listen address of the HTTP service (127.0.0.1)\n"
         "  --http-port N               port of the HTTP service (8194)\n"
         "  --broker HOST:PORT          MQTT broker the devices use (127.0.0.1:1884)\n"
         "  --mqtt-port N               port announced as mqtt_port (the broker's port)\n"
         "  --device ID[=NAME]          a simulated device; repeatable\n"
         "                              (default: sim-chiller-01 and sim-chiller-02)\n"
         "  --vnode ID=VNODE_ID         the device ID is the virtual node VNODE_ID of the\n"
         "                              vorlan peer; implies --vorlan\n"
         "  --vorlan                    also announce as role vorlan with the virtual nodes\n"
         "  --rate HZ                   data messages per second and device (2)\n"
         "  --announce-interface ADDR   IPv4 address of the interface to announce on\n"
         "                              (127.0.0.1); none: do not announce\n"
         "  --friendly-name TEXT        announced friendly_name\n"
         "  --serial TEXT               announced uuid of the forwarder\n"
         "  --vorlan-serial TEXT        announced uuid of the vorlan peer (vnode_root)\n"
         "  --arch TEXT                 announced arch (amd64)\n"
         "  --quiet                     log only errors\n"
         "  --help                      print this text\n";
}

ParseResult parse_options(const std::vector<std::string>& args) {
  Options options;
  bool devices_given = false;
  std::vector<std::pair<std::string, std::string>> vnodes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits "--name=value" at the first '=', so "--device=a=Pump" becomes --device with the value
    // "a=Pump".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Advances i when it takes the following argument, so call it at most once per option. The
    // next argument is taken whatever it looks like: "--serial --quiet" sets the serial to
    // "--quiet".
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) {
        return inline_value;
      }
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      return args[++i];
    };
    auto flag = [&](bool& target) {
      // A flag written as "--quiet=1" is refused rather than having its value ignored.
      if (inline_value) {
        return false;
      }
      target = true;
      return true;
    };

    if (name == "--help" || name == "-h") {
      // Returns at once, so arguments after --help are not checked, while an error before it has
      // already been reported.
      return {std::nullopt, usage(), 0};
    }
    if (name == "--vorlan") {
      if (!flag(options.announce_vorlan)) {
        return fail("--vorlan takes no value");
      }
      continue;
    }
    if (name == "--quiet") {
      if (!flag(options.quiet)) {
        return fail("--quiet takes no value");
      }
      continue;
    }
    // Every option matched below takes a value. A new flag must be handled above this line, or it
    // would swallow the next argument.
    const auto v = value();
    if (!v) {
      return fail("missing value for " + name);
    }
    if (name == "--http-host") {
      options.http_host = *v;
    } else if (name == "--http-port") {
      const auto port = parse_port(*v);
      if (!port) {
        return fail("bad port: " + *v);
      }
      options.http_port = *port;
    } else if (name == "--broker") {
      // The last colon separates the port, so a host that contains colons itself stays whole.
      // Without any colon, port is empty and the check below fails before substr() is reached.
      const auto colon = v->rfind(':');
      const auto port =
          colon == std::string::npos ? std::nullopt : parse_port(v->substr(colon + 1));
      if (!port || colon == 0) {
        return fail("bad broker address (HOST:PORT expected): " + *v);
      }
      options.broker_host = v->substr(0, colon);
      options.broker_port = *port;
    } else if (name == "--mqtt-port") {
      const auto port = parse_port(*v);
      if (!port) {
        return fail("bad port: " + *v);
      }
      options.announced_mqtt_port = *port;
    } else if (name == "--device") {
      auto device = parse_device(*v);
      if (!device) {
        return fail("bad device (ID[=NAME], no '/', '+' or '#' in ID): " + *v);
      }
      // The first --device clears the list, and later ones add to it.
      if (!devices_given) {
        options.devices.clear();
        devices_given = true;
      }
      options.devices.push_back(std::move(*device));
    } else if (name == "--vnode") {
      const auto eq = v->find('=');
      // Both sides must be non-empty: "=x" and "a=" are refused.
      if (eq == std::string::npos || eq == 0 || eq + 1 == v->size()) {
        return fail("bad virtual node (ID=VNODE_ID expected): " + *v);
      }
      // Only noted for now, since the device may be named by a later argument.
      vnodes.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      options.announce_vorlan = true;
    } else if (name == "--rate") {
      const auto rate = parse_rate(*v);
      if (!rate) {
        return fail("bad rate (a number above 0 and at most 1000): " + *v);
      }
      options.rate_hz = *rate;
    } else if (name == "--announce-interface") {
      // An empty interface is what main() reads as not announcing.
      options.announce_interface = *v == "none" ? std::string() : *v;
    } else if (name == "--friendly-name") {
      options.friendly_name = *v;
    } else if (name == "--serial") {
      options.serial = *v;
    } else if (name == "--vorlan-serial") {
      options.vorlan_serial = *v;
    } else if (name == "--arch") {
      options.arch = *v;
    } else {
      return fail("unknown option: " + name);
    }
  }

  if (!devices_given) {
    options.devices = default_devices();
  }
  std::set<std::string> seen;
  for (const auto& device : options.devices) {
    // Ids must be unique because topics and lookups go by uuid alone; two equal ones would share a
    // data topic.
    if (!seen.insert(device.uuid).second) {
      return fail("device given twice: " + device.uuid);
    }
  }
  // Virtual nodes given on the command line replace the defaults' ones.
  if (!vnodes.empty()) {
    // With the default devices, "--vnode sim-chiller-01=x" therefore leaves sim-chiller-01 as the
    // only virtual node.
    for (auto& device : options.devices) {
      device.vnode_id.clear();
    }
  }
  for (const auto& [uuid, vnode_id] : vnodes) {
    bool found = false;
    for (auto& device : options.devices) {
      if (device.uuid == uuid) {
        // Pairs are applied in the order given, so the last --vnode for a device wins.
        device.vnode_id = vnode_id;
        found = true;
      }
    }
    // A mistyped id ends the start with an error instead of being dropped silently.
    if (!found) {
      return fail("--vnode names no simulated device: " + uuid);
    }
  }
  return {std::move(options), {}, 0};
}

}  // namespace forwarder_sim
