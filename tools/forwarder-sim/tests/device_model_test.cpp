// The simulated device: what it sends over time and how commands change it.
#include "device_model.h"

#include <gtest/gtest.h>

#include <set>

namespace forwarder_sim {
namespace {

// Every device made here has the same uuid and name; only the index can make two of them behave
// differently.
DeviceModel device(int index = 0) {
  return DeviceModel({"dev-1", "Device one", ""}, index);
}

TEST(DeviceModelTest, SendsEveryKindOfValueInAFixedOrder) {
  auto model = device();
  const auto data = model.sample(0);
  std::vector<std::string> names;
  for (const auto& [name, value] : data.items()) {
    names.push_back(name);
  }
  // The order matters here: the model keeps its data in an ordered object, and this list compares
  // position by position.
  const std::vector<std::string> expected = {
      "data_10001",    "data_10001_01", "data_10001_02", "data_10001_03",
      "data_10001_04", "data_10002",    "data_10003",    "data_10004",
      "data_10005",    "data_10006",    "data_10007",    "data_11301",
      "data_11301_01", "data_11301_02", "data_11301_03", "data_2000"};
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(data["data_10001"].is_number_float());
  EXPECT_TRUE(data["data_10001_03"].is_number_float());
  // This value is a number sent as text. The assertion ends the test before get<std::string>()
  // could throw on another type.
  ASSERT_TRUE(data["data_10002"].is_string());
  EXPECT_GT(std::stod(data["data_10002"].get<std::string>()), 0.5);
  EXPECT_TRUE(data["data_10003"].is_number_integer());
  EXPECT_TRUE(data["data_10004"].is_boolean());
  EXPECT_TRUE(data["data_10005"].is_number_integer());
  EXPECT_TRUE(data["data_10006"].is_string());
  EXPECT_TRUE(data["data_10007"].is_null());
  EXPECT_TRUE(data["data_11301"].is_boolean());
  EXPECT_EQ(data["data_2000"], 0);
}

TEST(DeviceModelTest, ValuesChangeOverTime) {
  auto model = device();
  auto previous = model.sample(0);
  std::set<int> modes;
  for (int second = 1; second <= 60; ++second) {
    const auto data = model.sample(second);
    // Each sample is compared with the one a second earlier, so a curve that stands still between
    // two whole seconds fails, even if it moves in between.
    EXPECT_NE(data["data_10001"], previous["data_10001"]) << second;
    EXPECT_NE(data["data_10001_02"], previous["data_10001_02"]) << second;
    EXPECT_NE(data["data_10002"], previous["data_10002"]) << second;
    // The counter must rise strictly, which holds because nothing stops the device during this
    // loop.
    EXPECT_GT(data["data_10005"].get<std::int64_t>(), previous["data_10005"].get<std::int64_t>());
    modes.insert(data["data_10003"].get<int>());
    previous = data;
  }
  // Running and standby alternate; the fault shows whenever the water is too warm.
  EXPECT_TRUE(modes.count(1));
  EXPECT_TRUE(modes.count(2));
  EXPECT_TRUE(modes.count(3));
  // Mode 0 must not appear while the device is left running.
  EXPECT_FALSE(modes.count(0));
}

TEST(DeviceModelTest, AlarmBitsFollowTheValues) {
  auto model = device();
  // Steps of 0.1 s cover 0 to 59.9 s, fine enough to meet the moments when a value crosses its
  // limit.
  for (int tenth = 0; tenth < 600; ++tenth) {
    const auto data = model.sample(tenth / 10.0);
    const bool over = data["data_10001"].get<double>() > kOverTemperature;
    // The pressure arrives as text and has to be converted before it can be compared with the
    // limit.
    const bool low = std::stod(data["data_10002"].get<std::string>()) < kLowPressure;
    EXPECT_EQ(data["data_11301_01"], over);
    EXPECT_EQ(data["data_11301_02"], low);
    // The third bit reports a stopped device, and this one is never stopped.
    EXPECT_EQ(data["data_11301_03"], false);
    // data_11301 sums up the single bits: it is set as soon as one of them is.
    EXPECT_EQ(data["data_11301"], over || low);
    // Only over-temperature leads to mode 3. Low pressure sets its alarm bit but leaves the mode
    // alone.
    EXPECT_EQ(data["data_10003"] == 3, over);
  }
}

TEST(DeviceModelTest, CounterGrowsOnlyWhileRunning) {
  auto model = device();
  const auto c0 = model.sample(0)["data_10005"].get<std::int64_t>();
  const auto c10 = model.sample(10)["data_10005"].get<std::int64_t>();
  // Ten seconds of running add 20, which is two counts per second.
  EXPECT_EQ(c10 - c0, 20);
  // The order of the calls matters: the last sample was taken at 10 s, so the stop takes effect
  // from there and the counter must still show the same value at 20 s.
  ASSERT_TRUE(model.apply_command(R"({"action":"update","data":{"data_10004":false}})"));
  const auto stopped = model.sample(20);
  EXPECT_EQ(stopped["data_10005"].get<std::int64_t>(), c10);
  EXPECT_EQ(stopped["data_10004"], false);
  EXPECT_EQ(stopped["data_11301_03"], true);
  // Being stopped is enough to set the summary bit, whatever temperature and pressure do.
  EXPECT_EQ(stopped["data_11301"], true);
  // Stopping rules out the running and standby modes; the test leaves open which of the others is
  // shown.
  EXPECT_NE(stopped["data_10003"], 1);
  EXPECT_NE(stopped["data_10003"], 2);
}

TEST(DeviceModelTest, TwoDevicesNeverShowTheSameCurve) {
  auto a = device(0);
  auto b = device(1);
  // Both devices are sampled at the same second, so only their index can set the curves apart.
  for (int second = 0; second < 30; ++second) {
    EXPECT_NE(a.sample(second)["data_10001"], b.sample(second)["data_10001"]);
  }
}

TEST(DeviceModelTest, CommandsSwitchAndSetTheLevel) {
  auto model = device();
  // The switch accepts text as well as numbers: "0" stops the device, and the plain 1 below starts
  // it again, there without "action" or "uuid".
  EXPECT_TRUE(
      model.apply_command(R"({"action":"update","uuid":"dev-1","data":{"data_10004":"0"}})"));
  EXPECT_FALSE(model.running());
  EXPECT_TRUE(model.apply_command(R"({"data":{"data_10004":1}})"));
  EXPECT_TRUE(model.running());
  // Keys the model does not use, such as vnode_id, do not spoil a command that also carries a
  // usable one.
  EXPECT_TRUE(model.apply_command(
      R"({"action":"update","uuid":"dev-1","data":{"vnode_id":"v","vnode_root":"r","data_2000":99}})"));
  EXPECT_EQ(model.level(), 99u);
  EXPECT_EQ(model.sample(1)["data_2000"], 99);
  EXPECT_TRUE(model.apply_command(R"({"action":"update","data":{"data_2000":0}})"));
  EXPECT_EQ(model.level(), 0u);
}

TEST(DeviceModelTest, IgnoresBodiesItCannotUse) {
  auto model = device();
  // The bodies fail at different depths: no JSON, no object, "data" missing or not an object, a
  // negative level, a level given as text, and an unknown key. Text is accepted for the switch but
  // not for the level.
  for (const char* body : {"", "not json", "[1,2]", R"({"data":[1]})", R"({"data":"x"})",
                           R"({"action":"update"})", R"({"data":{"data_2000":-1}})",
                           R"({"data":{"data_2000":"5"}})", R"({"data":{"data_9":1}})"}) {
    EXPECT_FALSE(model.apply_command(body)) << body;
  }
  // A refused body must leave the state untouched, so the device still has its starting values.
  EXPECT_TRUE(model.running());
  EXPECT_EQ(model.level(), 0u);
}

TEST(DeviceModelTest, PayloadCarriesActionUuidTimeAndData) {
  auto model = device();
  // The first argument is the time on the device's curves, the second the timestamp copied into
  // "time". The timestamp is in milliseconds and does not fit into 32 bits.
  const auto text = model.payload(0, 1735689600123);
  const auto payload = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, value] : payload.items()) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"action", "uuid", "time", "data"}));
  EXPECT_EQ(payload["action"], "data");
  EXPECT_EQ(payload["uuid"], "dev-1");
  EXPECT_EQ(payload["time"], 1735689600123);
  // The JSON is written compactly. The check covers string values too, so none of them may contain
  // a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(CommandTruthTest, ReadsTheUsualSpellings) {
  EXPECT_TRUE(command_truth(true));
  EXPECT_TRUE(command_truth(1));
  // A number counts as true when it is not zero, fractions included.
  EXPECT_TRUE(command_truth(0.5));
  EXPECT_TRUE(command_truth("1"));
  EXPECT_TRUE(command_truth("TRUE"));
  EXPECT_TRUE(command_truth("on"));
  EXPECT_FALSE(command_truth(false));
  EXPECT_FALSE(command_truth(0));
  EXPECT_FALSE(command_truth("0"));
  // Text outside the accepted spellings reads as false and is not reported as an error; null does
  // the same.
  EXPECT_FALSE(command_truth("yes"));
  EXPECT_FALSE(command_truth(nullptr));
}

}  // namespace
}  // namespace forwarder_sim
