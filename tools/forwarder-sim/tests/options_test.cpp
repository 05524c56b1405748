// Command line of the forwarder simulator.
#include "options.h"

#include <gtest/gtest.h>

namespace forwarder_sim {
namespace {

ParseResult parse(std::vector<std::string> args) {
  return parse_options(args);
}

TEST(OptionsTest, DefaultsMatchTheBuiltInForwarder) {
  const auto result = parse({});
  ASSERT_TRUE(result.options);
  const auto& o = *result.options;
  EXPECT_EQ(o.http_host, "127.0.0.1");
  EXPECT_EQ(o.http_port, 8194);
  EXPECT_EQ(o.broker_address(), "127.0.0.1:1884");
  // No announced port was given, so mqtt_port() falls back to the broker's port.
  EXPECT_EQ(o.mqtt_port(), 1884);
  EXPECT_EQ(o.announce_interface, "127.0.0.1");
  EXPECT_FALSE(o.announce_vorlan);
  ASSERT_EQ(o.devices.size(), 2u);
  EXPECT_TRUE(o.devices[0].vnode_id.empty());
  // The second default device has a virtual node, yet announce_vorlan is false above: defaults
  // alone do not switch that announcement on.
  EXPECT_FALSE(o.devices[1].vnode_id.empty());
}

TEST(OptionsTest, DevicesGivenReplaceTheDefaults) {
  // Values may follow as the next argument or after "=". Naming a device drops both built-in ones,
  // and a device without a name uses its uuid as the name.
  const auto result = parse({"--device", "A=Pump one", "--device=B"});
  ASSERT_TRUE(result.options) << result.message;
  ASSERT_EQ(result.options->devices.size(), 2u);
  EXPECT_EQ(result.options->devices[0].uuid, "A");
  EXPECT_EQ(result.options->devices[0].friendly_name, "Pump one");
  EXPECT_EQ(result.options->devices[1].uuid, "B");
  EXPECT_EQ(result.options->devices[1].friendly_name, "B");
}

TEST(OptionsTest, VirtualNodeImpliesVorlanAndMustNameADevice) {
  // --vnode finds its device by uuid, so only B gets the node, and it switches the vorlan
  // announcement on without --vorlan.
  const auto result = parse({"--device", "A", "--device", "B", "--vnode", "B=vn-7"});
  ASSERT_TRUE(result.options) << result.message;
  EXPECT_TRUE(result.options->announce_vorlan);
  EXPECT_EQ(result.options->devices[0].vnode_id, "");
  EXPECT_EQ(result.options->devices[1].vnode_id, "vn-7");

  // A node for a device that was never named is an error and is not silently dropped.
  const auto unknown = parse({"--device", "A", "--vnode", "C=vn-1"});
  EXPECT_FALSE(unknown.options);
  EXPECT_EQ(unknown.exit_status, 2);
}

TEST(OptionsTest, BrokerAndAnnouncedPort) {
  // The two ports are independent: the simulator connects to 18830 but announces 1884.
  const auto result = parse({"--broker", "10.0.0.5:18830", "--mqtt-port", "1884"});
  ASSERT_TRUE(result.options);
  EXPECT_EQ(result.options->broker_host, "10.0.0.5");
  EXPECT_EQ(result.options->broker_port, 18830);
  EXPECT_EQ(result.options->mqtt_port(), 1884);
}

TEST(OptionsTest, AnnouncingCanBeSwitchedOff) {
  // The word "none" is stored as an empty string, which the options use for not announcing.
  const auto result = parse({"--announce-interface", "none"});
  ASSERT_TRUE(result.options);
  EXPECT_TRUE(result.options->announce_interface.empty());
}

TEST(OptionsTest, RejectsBadValuesWithStatusTwo) {
  // Ports must lie in 1 to 65535 with nothing after the digits, and a broker needs both host and
  // port. Device ids become a level of an MQTT topic, where "/" separates levels and "+" is a
  // wildcard, so neither is allowed. Empty and repeated ids, a value for a plain switch, a missing
  // value and unknown options fail as well.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--http-port", "0"},
           {"--http-port", "65536"},
           {"--http-port", "80x"},
           {"--broker", "localhost"},
           {"--broker", ":1884"},
           {"--rate", "0"},
           {"--rate", "fast"},
           {"--device", "a/b"},
           {"--device", "a+"},
           {"--device", "=name"},
           {"--device", "A", "--device", "A"},
           {"--vnode", "A"},
           {"--vorlan=yes"},
           {"--http-port"},
           {"--bogus"},
       }) {
    const auto result = parse(args);
    EXPECT_FALSE(result.options) << args[0];
    EXPECT_EQ(result.exit_status, 2) << args[0];
    // The usage text is part of the error message, so the caller only has to print it.
    EXPECT_NE(result.message.find("usage:"), std::string::npos);
  }
}

TEST(OptionsTest, HelpEndsWithStatusZero) {
  const auto result = parse({"--help"});
  // Help yields no options either, so callers tell it from an error by the exit status, 0 instead
  // of 2.
  EXPECT_FALSE(result.options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.message, usage());
}

}  // namespace
}  // namespace forwarder_sim
