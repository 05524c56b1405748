// LUMIVAR_DISCOVERY_INTERFACES: the names in the setting and the interfaces they pick.
#include "discovery/interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivar::discovery {
namespace {

using Names = std::vector<std::string>;

// Checks both halves of the interface setting: turning its text into names, and using those names
// to filter a list. Commas and whitespace both separate names, and a repeated name keeps its first
// position.
TEST(InterfaceNames, SettingTextGivesNamesInOrderWithoutRepeats) {
  const std::vector<std::pair<std::string, Names>> cases = {
      {"", {}},
      {" , ,", {}},
      {"lo", {"lo"}},
      {"eth0,lo", {"eth0", "lo"}},
      {" eth0  lo ", {"eth0", "lo"}},
      {"eth0, lo,\teth0\nwlan0,", {"eth0", "lo", "wlan0"}},
  };
  for (const auto& [text, names] : cases) {
    EXPECT_EQ(parse_interface_names(text), names) << '"' << text << '"';
  }
  // The lookup is passed in, so the test never touches the process environment. An unset variable
  // gives no names.
  EXPECT_EQ(interface_names_from_environment([](const char*) -> const char* { return nullptr; }),
            Names{});
  EXPECT_EQ(interface_names_from_environment([](const char* name) -> const char* {
              return std::string(name) == "LUMIVAR_DISCOVERY_INTERFACES" ? "lo" : nullptr;
            }),
            Names{"lo"});
}

TEST(InterfaceNames, NamesPickInterfacesInTheMachinesOrder) {
  const std::vector<NetworkInterface> all = {
      {.name = "lo", .index = 1}, {.name = "eth0", .index = 2}, {.name = "wlan0", .index = 3}};
  auto names_of = [](const std::vector<NetworkInterface>& list) {
    Names out;
    for (const auto& i : list) {
      out.push_back(i.name);
    }
    return out;
  };
  // No names means no restriction.
  EXPECT_EQ(names_of(named_interfaces(all, {})), (Names{"lo", "eth0", "wlan0"}));
  // The machine's order wins over the order of the names.
  EXPECT_EQ(names_of(named_interfaces(all, {"wlan0", "lo"})), (Names{"lo", "wlan0"}));
  // An unknown name picks nothing; it doesn't fall back to all interfaces.
  EXPECT_EQ(names_of(named_interfaces(all, {"eth1"})), Names{});
}

}  // namespace
}  // namespace lumivar::discovery
