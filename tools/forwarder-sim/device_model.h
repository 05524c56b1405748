// A simulated device: the data members it publishes as time goes on, and how it reacts to the
// commands that reach it (switching on and off, and the access level a login tells it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "options.h"

namespace forwarder_sim {

// What a device sends, by member name. The keys are the ones the sample view declares rules
// for; data_10001 and data_11301 carry numbered sub-keys, which the viewer formats too.
namespace keys {
inline constexpr const char* kTemperature = "data_10001";  // number, sub-keys _01.._04 (zones)
inline constexpr const char* kPressure = "data_10002";     // number sent as text
inline constexpr const char* kMode = "data_10003";         // enumeration 0..3
inline constexpr const char* kRunning = "data_10004";      // boolean, switched by commands
inline constexpr const char* kCount = "data_10005";        // whole number that keeps growing
inline constexpr const char* kFirmware = "data_10006";     // text
inline constexpr const char* kSpare = "data_10007";        // always null: a sensor not fitted
inline constexpr const char* kAlarm = "data_11301";        // boolean, sub-keys _01.._03 (bits)
inline constexpr const char* kLevel = "data_2000";         // access level last told
}  // namespace keys

inline constexpr int kZones = 4;
inline constexpr double kOverTemperature = 72.0;
inline constexpr double kLowPressure = 1.0;

class DeviceModel {
 public:
  // `index` shifts the device's curves so that two devices never show the same values.
  DeviceModel(DeviceConfig device, int index);

  const DeviceConfig& config() const { return config_; }

  // The data members at `elapsed` seconds after the start, in the order the device sends
  // them. Calls must come with non-decreasing times: the counter grows with the running time.
  nlohmann::ordered_json sample(double elapsed);

  // The whole data message: {"action":"data","uuid","time","data"}.
  std::string payload(double elapsed, std::int64_t now_ms);

  // Applies a body that arrived on the command topic. Bodies that are not JSON objects with an
  // object "data" change nothing; known members of "data" are taken: data_10004 switches the
  // device, data_2000 sets the access level. Returns true when something changed.
  bool apply_command(const std::string& body);

  bool running() const { return running_; }
  std::uint64_t level() const { return level_; }

 private:
  DeviceConfig config_;
  double phase_;
  bool running_ = true;
  std::uint64_t level_ = 0;
  double count_ = 0;
  double last_elapsed_ = 0;
};

// The text form of a boolean-ish command value: true, 1, "1", "true", "on" switch on.
bool command_truth(const nlohmann::json& value);

}  // namespace forwarder_sim
