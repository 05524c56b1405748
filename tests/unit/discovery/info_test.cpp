// The discovery record on the wire: writing, the announcement, and lenient reading of datagrams.
#include "discovery/info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/interfaces.h"
#include "json/binding.h"

namespace lumivar::discovery {
namespace {

// Checks the discovery record against literal JSON, so member names, order, escapes and date
// formats are all pinned. The writing tests compare whole texts, while the decoding tests run a
// table of payloads through decode_announcement and compare the resulting records. The last two
// tests cover which network interfaces send announcements, first with made-up interfaces and then
// with those of the machine. A record that can't be written is reported as a test failure here and
// then yields an empty text, so the caller's comparison still runs.
std::string text_of(const Info& info) {
  auto text = json::to_text(info);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

TEST(InfoTest, BuiltinForwarderIsWrittenWithEmptyMembersAndZeroDates) {
  const Info forwarder = builtin_forwarder();
  EXPECT_TRUE(forwarder.NoExpiry);
  // Empty texts and zero dates are written, but an empty node list is left out entirely: there is
  // no "vnodes" member. NoExpiry is true in the record and still doesn't appear.
  EXPECT_EQ(text_of(forwarder),
            R"({"role":"forwarder","friendly_name":"","uuid":"","version":"","build_date":"",)"
            R"("runtime":"","address":"127.0.0.1","platform":"","arch":"",)"
            R"("started_on":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z",)"
            R"("hmi_port":"8194","mqtt_port":"1884"})");
}

TEST(InfoTest, FullRecordKeepsMemberOrderAndNeverWritesNoExpiry) {
  Info info;
  info.Role = "vorlan";
  info.FriendlyName = "line <1> & 2";
  info.Serial = "root-7";
  info.Version = "1.0";
  info.BuildDate = "2024-12-24";
  info.Runtime = "go1.22";
  info.Address = "10.0.0.7";
  info.Platform = "windows";
  info.Arch = "amd64";
  // 1735027868 is 08:11:08 UTC; the offset of 8 * 3600 seconds moves the written clock to
  // 16:11:08+08:00. The 120000000 nanoseconds become ".12", with trailing zeros dropped.
  info.StartedOn = json::DateTime::from_unix(1735027868, 120000000, 8 * 3600);
  // 32 seconds later than StartedOn. A zero offset is written as "Z" and a zero fraction is left
  // out.
  info.LastSeen = json::DateTime::from_unix(1735027900, 0, 0);
  info.HMIPort = "8194";
  info.MQTTPort = "1884";
  // Set to true so that the comparison would fail if the member were ever written.
  info.NoExpiry = true;
  // The second node has no name, which shows that empty node texts are written rather than
  // skipped.
  info.VNodes = {{"n1", "Press", "dev-1"}, {"n2", "", "dev-2"}};
  EXPECT_EQ(
      text_of(info),
      R"({"role":"vorlan","friendly_name":"line \u003c1\u003e \u0026 2","uuid":"root-7",)"
      R"("version":"1.0","build_date":"2024-12-24","runtime":"go1.22",)"
      R"("address":"10.0.0.7","platform":"windows","arch":"amd64",)"
      R"("started_on":"2024-12-24T16:11:08.12+08:00","last_seen":"2024-12-24T08:11:40Z",)"
      R"("hmi_port":"8194","mqtt_port":"1884","vnodes":[)"
      R"({"ID":"n1","Name":"Press","Serial":"dev-1"},{"ID":"n2","Name":"","Serial":"dev-2"}]})");
}

TEST(InfoTest, AnnouncementCarriesTheHandedInTextsAndTheRealPlatform) {
  const auto started = json::DateTime::from_unix(1735027868, 123000000, 8 * 3600);
  const Info info = announcement("v2.0.0", "2024-12-24T08:11:08Z", started);
  // Runtime, platform and arch depend on the build, so they are spliced in. The announcement has
  // no "address" member, though the unset names and ports are written as empty texts;
  // handle_announcement receives the address as a separate argument.
  EXPECT_EQ(announcement_payload(info),
            R"({"role":"hmi","friendly_name":"","uuid":"","version":"v2.0.0",)"
            R"("build_date":"2024-12-24T08:11:08Z","runtime":")" +
                std::string(runtime_name()) + R"(","platform":")" + std::string(platform_name()) +
                R"(","arch":")" + std::string(arch_name()) +
                R"(","started_on":"2024-12-24T16:11:08.123+08:00",)"
                R"("last_seen":"0001-01-01T00:00:00Z","hmi_port":"","mqtt_port":""})");
  // The expected text above uses the same functions as the code under test, so it would match even
  // if they returned nothing. These checks against fixed values close that gap.
  EXPECT_FALSE(runtime_name().empty());
#if defined(__linux__)
  EXPECT_EQ(platform_name(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(arch_name(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(arch_name(), "arm64");
#endif
}

TEST(InfoTest, AnnouncementWithoutBuildTextsAnnouncesThemEmpty) {
  const Info info = announcement("", "", json::DateTime());
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.BuildDate, "");
  // Searches for this fragment only, because the rest of the payload varies with the machine.
  EXPECT_NE(announcement_payload(info).find(R"("version":"","build_date":"",)"), std::string::npos);
}

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct DecodeCase {
  const char* name;
  std::string payload;
  Info expected;
};

// Builds an expected record from the default one. The cases pass lambdas without captures, which
// convert to the plain function pointer; leaving it out sets the role alone.
Info with(std::string role, void (*more)(Info&) = nullptr) {
  Info info;
  info.Role = std::move(role);
  if (more != nullptr) {
    more(info);
  }
  return info;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Besides the comparison, an exception escaping decode_announcement would fail the case, so
// malformed payloads must come back as records.
TEST_P(DecodeTest, ReadsWhatItCanAndNeverFails) {
  const DecodeCase& c = GetParam();
  const Info got = decode_announcement(c.payload);
  EXPECT_EQ(got, c.expected) << c.payload << "\n got: " << text_of(got);
}

// There are two levels of leniency. A payload that isn't one complete object, or that repeats a
// member, gives a default record: "truncated" loses even the role that stood before the cut. In a
// well-formed object, a member of the wrong kind or with a bad date is dropped alone, and the
// members after it are still read. Names match by exact case, so "UUID" neither fills Serial nor
// counts as a repeat of "uuid".
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DecodeTest,
    ::testing::Values(
        DecodeCase{"full_forwarder",
                   R"({"role":"forwarder","friendly_name":"F1","uuid":"s-1","version":"1.2",)"
                   R"("build_date":"b","runtime":"go1.21","platform":"linux","arch":"arm64",)"
                   R"("started_on":"2024-12-24T16:11:08+08:00","last_seen":"0001-01-01T00:00:00Z",)"
                   R"("hmi_port":"8194","mqtt_port":"1883"})",
                   with("forwarder",
                        [](Info& i) {
                          i.FriendlyName = "F1";
                          i.Serial = "s-1";
                          i.Version = "1.2";
                          i.BuildDate = "b";
                          i.Runtime = "go1.21";
                          i.Platform = "linux";
                          i.Arch = "arm64";
                          // The offset in the text is kept along with the instant. LastSeen isn't
                          // set here because the zero date in the payload must read back equal to
                          // the default.
                          i.StartedOn = json::DateTime::from_unix(1735027868, 0, 8 * 3600);
                          i.HMIPort = "8194";
                          i.MQTTPort = "1883";
                        })},
        DecodeCase{"not_json", "hello", Info{}},
        DecodeCase{"truncated", R"({"role":"forwarder","hmi_port":"81)", Info{}},
        DecodeCase{"array", R"(["forwarder"])", Info{}}, DecodeCase{"null", "null", Info{}},
        DecodeCase{"empty", "", Info{}},
        DecodeCase{"duplicate_member", R"({"role":"a","role":"b"})", Info{}},
        DecodeCase{"names_match_with_case", R"({"Role":"forwarder","UUID":"x","uuid":"y"})",
                   with("", [](Info& i) { i.Serial = "y"; })},
        DecodeCase{"wrong_kind_leaves_only_that_member_empty",
                   R"({"hmi_port":8194,"role":"forwarder","mqtt_port":"1884"})",
                   with("forwarder", [](Info& i) { i.MQTTPort = "1884"; })},
        DecodeCase{"bad_date_leaves_only_that_member_empty",
                   R"({"role":"hmi","started_on":"yesterday","arch":"amd64"})",
                   with("hmi", [](Info& i) { i.Arch = "amd64"; })},
        DecodeCase{"null_members_are_empty", R"({"role":null,"vnodes":null})", Info{}},
        DecodeCase{"unknown_members_ignored_and_no_expiry_never_read",
                   R"({"role":"forwarder","NoExpiry":true,"no_expiry":true,"extra":[1]})",
                   with("forwarder")},
        DecodeCase{"upper_case_nodes",
                   R"({"role":"vorlan","uuid":"root-1",)"
                   R"("vnodes":[{"ID":"n1","Name":"Press","Serial":"dev-1"}]})",
                   with("vorlan",
                        [](Info& i) {
                          i.Serial = "root-1";
                          i.VNodes = {{"n1", "Press", "dev-1"}};
                        })},
        DecodeCase{"lower_case_nodes_give_empty_texts",
                   R"({"role":"vorlan","uuid":"root-1",)"
                   R"("vnodes":[{"id":"n1","name":"Press","serial":"dev-1"},{}]})",
                   with("vorlan",
                        [](Info& i) {
                          i.Serial = "root-1";
                          // Neither {"id":...} nor {} has a name that matches, yet each still
                          // yields a node, so the count stays at two.
                          i.VNodes = {VNode{}, VNode{}};
                        })}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The flags in each case are up, loopback and multicast, in that order. An interface sends when it
// is up, has an IPv4 address and is loopback or multicast: "lo" qualifies without the multicast
// flag.
TEST(InterfacesTest, SendsOnUpInterfacesThatAreLoopbackOrMulticastWithIpv4) {
  struct Case {
    NetworkInterface iface;
    bool sends;
  };
  const std::vector<Case> cases = {
      {{"lo", 1, true, true, false, {"127.0.0.1"}}, true},
      {{"eth0", 2, true, false, true, {"192.168.1.5"}}, true},
      {{"eth1", 3, false, false, true, {"192.168.2.5"}}, false},  // down
      {{"ppp0", 4, true, false, false, {"10.64.0.1"}}, false},    // point-to-point, no multicast
      {{"eth2", 5, true, false, true, {}}, false},                // IPv6 only
      {{"lo2", 6, false, true, false, {"127.0.0.2"}}, false},     // loopback but down
  };
  std::vector<NetworkInterface> all;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(sends_announcements(c.iface), c.sends) << c.iface.name;
    all.push_back(c.iface);
    if (c.sends) {
      expected.push_back(c.iface.name);
    }
  }
  std::vector<std::string> got;
  // The filter over the whole list must agree with the single checks above and keep the input
  // order, here "lo" then "eth0".
  for (const auto& iface : sending_interfaces(all)) {
    got.push_back(iface.name);
  }
  EXPECT_EQ(got, expected);
}

TEST(InterfacesTest, ListsTheMachinesInterfacesWithLoopback) {
  // Reads the real interfaces, so the test needs a machine or namespace that has a loopback
  // interface.
  auto all = list_interfaces();
  ASSERT_TRUE(all) << all.error();
  bool loopback = false;
  for (const auto& iface : *all) {
    // Index 0 means "no interface" in the socket API.
    EXPECT_NE(iface.index, 0u) << iface.name;
    loopback = loopback || iface.loopback;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace lumivar::discovery
