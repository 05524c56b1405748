// The discovery records the simulator announces.
#include "announcement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace forwarder_sim {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list checks the order of the fields
// as well as their presence.
std::vector<std::string> names(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object.items()) {
    out.push_back(name);
  }
  return out;
}

TEST(AnnouncementTest, ForwarderRecordFillsWhatTheToolbarNeeds) {
  Options options;
  options.http_port = 18194;
  options.broker_port = 18830;
  options.friendly_name = "Line 3 forwarder";
  options.serial = "fw-3";
  const auto record = forwarder_record(options, "2025-01-02T03:04:05+08:00");
  EXPECT_EQ(names(record),
            (std::vector<std::string>{"role", "friendly_name", "uuid", "version", "build_date",
                                      "runtime", "platform", "arch", "started_on", "last_seen",
                                      "hmi_port", "mqtt_port"}));
  EXPECT_EQ(record["role"], "forwarder");
  EXPECT_EQ(record["friendly_name"], "Line 3 forwarder");
  EXPECT_EQ(record["uuid"], "fw-3");
  EXPECT_EQ(record["arch"], "amd64");
  EXPECT_EQ(record["hmi_port"], "18194");
  // Ports are announced as strings. announced_mqtt_port is still 0 here, so the value falls back
  // to broker_port, 18830.
  EXPECT_EQ(record["mqtt_port"], "18830");
  EXPECT_EQ(record["started_on"], "2025-01-02T03:04:05+08:00");
  EXPECT_EQ(record["last_seen"], "0001-01-01T00:00:00Z");

  // A non-zero announced port wins over the broker's 18830.
  options.announced_mqtt_port = 1884;
  EXPECT_EQ(forwarder_record(options, "")["mqtt_port"], "1884");
}

TEST(AnnouncementTest, VorlanRecordListsTheVirtualNodes) {
  Options options;
  options.devices = {{"a", "A", ""}, {"b", "Bee", "vn-b"}, {"c", "C", "vn-c"}};
  options.vorlan_serial = "root-1";
  // Device "a" has an empty vnode_id and must be left out of the list.
  const auto record = vorlan_record(options, "x");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["role"], "vorlan");
  EXPECT_EQ((*record)["uuid"], "root-1");
  EXPECT_EQ((*record)["vnodes"], Json::parse(R"([{"ID":"vn-b","Name":"Bee","Serial":"b"},
                                                 {"ID":"vn-c","Name":"C","Serial":"c"}])"));
  EXPECT_EQ(names((*record)["vnodes"][0]), (std::vector<std::string>{"ID", "Name", "Serial"}));

  // Without a single virtual node there is no record at all, rather than one with an empty list.
  options.devices = {{"a", "A", ""}};
  EXPECT_FALSE(vorlan_record(options, "x"));
}

// TZ belongs to the whole process, so the fixture puts it back after each test; otherwise a zone
// set here would leak into later tests.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
    }
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which differs from being set to an empty
    // string.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, StartTimeIsRfc3339WithTheLocalOffset) {
  using namespace std::chrono;
  // 1735689600 is 2025-01-01T00:00:00Z. The extra 250 ms print as ".25", without a trailing zero.
  const auto time = system_clock::time_point(seconds(1735689600)) + milliseconds(250);
  zone("UTC0");
  EXPECT_EQ(rfc3339_local(time), "2025-01-01T00:00:00.25Z");
  // POSIX zone strings count hours west of UTC, so "CST-8" lies eight hours ahead and prints as
  // +08:00.
  zone("CST-8");
  EXPECT_EQ(rfc3339_local(time), "2025-01-01T08:00:00.25+08:00");
  // Midnight UTC less 3:30 falls on the previous day at 20:30, and a whole second prints no
  // fraction.
  zone("NST+3:30");
  EXPECT_EQ(rfc3339_local(system_clock::time_point(seconds(1735689600))),
            "2024-12-31T20:30:00-03:30");
}

}  // namespace
}  // namespace forwarder_sim
