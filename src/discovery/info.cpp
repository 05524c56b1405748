// The discovery records and this program's own entries.
#include "discovery/info.h"

#include "json/reader.h"
#include "json/writer.h"

namespace lumivar::discovery {

Info builtin_forwarder() {
  Info info;
  info.Role = kRoleForwarder;
  info.Address = "127.0.0.1";
  // The forwarder's own HTTP service, not this program's 8149.
  info.HMIPort = "8194";
  info.MQTTPort = "1884";
  info.NoExpiry = true;
  return info;
}

std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string_view runtime_name() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++";
#endif
}

Info announcement(std::string_view version, std::string_view build_date,
                  const json::DateTime& started_on) {
  Info info;
  info.Role = kRoleHmi;
  info.Version = version;
  info.BuildDate = build_date;
  info.Runtime = runtime_name();
  info.Platform = platform_name();
  info.Arch = arch_name();
  info.StartedOn = started_on;
  return info;
}

std::string announcement_payload(const Info& info) {
  // Texts and date-times only: encoding cannot fail (invalid UTF-8 is replaced).
  auto text = json::to_text(info);
  return text ? std::move(*text) : std::string();
}

Info decode_announcement(std::string_view payload) {
  Info info;
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_object()) {
    return info;
  }
  // Member by member, so that one member of the wrong kind leaves only itself empty.
  for (const auto& [name, value] : parsed->items()) {
    json::Value single = json::Value::object();
    single[name] = value;
    Info member_read = info;
    if (json::from_value(single, member_read)) {
      info = std::move(member_read);
    }
  }
  return info;
}

}  // namespace lumivar::discovery
