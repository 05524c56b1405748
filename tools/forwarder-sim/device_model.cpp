// A simulated device: its data members over time and its reaction to commands.
#include "device_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace forwarder_sim {
namespace {

// Simulates one device as a function of elapsed seconds plus a little state. Sine curves give
// temperature and pressure, from which sample derives the mode and the alarm bits, and payload
// wraps the result as a message text. apply_command changes the running flag and the access level,
// which the next sample shows. Only the counter accumulates from call to call, so sample and
// payload both advance it.
constexpr double kPi = 3.14159265358979323846;

double wave(double elapsed, double period, double phase) {
  return std::sin(2 * kPi * elapsed / period + phase);
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string sub_key(const char* key, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_%02d", key, n);
  return buf;
}

}  // namespace

// Device 0 starts with phase 0 and count 0, device 2 with phase 2.6 and count 2000.
DeviceModel::DeviceModel(DeviceConfig device, int index)
    : config_(std::move(device)), phase_(index * 1.3), count_(index * 1000.0) {}

nlohmann::ordered_json DeviceModel::sample(double elapsed) {
  // The counter gains 2 per running second, so 0.5 s adds 1. Repeating a time adds nothing.
  // last_elapsed_ moves on while stopped as well, otherwise the pause would be counted after a
  // restart.
  if (elapsed > last_elapsed_) {
    if (running_) {
      count_ += (elapsed - last_elapsed_) * 2.0;
    }
    last_elapsed_ = elapsed;
  }

  // The water warms up while running and cools down when stopped; a slow wave plus a ripple
  // with many decimals, so the viewer's rounding shows.
  const double base = running_ ? 64.0 : 30.0;
  // The two waves add at most 10.37, so a running device can peak near 74.37 and pass
  // kOverTemperature, while a stopped one stays below 40.38.
  const double temperature =
      base + 10.0 * wave(elapsed, 40.0, phase_) + 0.37 * wave(elapsed, 3.1, phase_);
  // Swings between 0.90 and 1.60 whether or not the device runs, so it falls below kLowPressure
  // for part of each 23 s period.
  const double pressure = 1.25 + 0.35 * wave(elapsed, 23.0, phase_ + 0.5);
  const bool over_temperature = temperature > kOverTemperature;
  const bool low_pressure = pressure < kLowPressure;
  const bool stopped = !running_;

  int mode = 0;  // stopped
  // Over-temperature wins over the running modes. Otherwise the mode alternates every 10 s: at 5 s
  // floor(0.5) = 0 is even and gives 1, at 15 s floor(1.5) = 1 gives 2.
  if (over_temperature) {
    mode = 3;  // fault
  } else if (running_) {
    mode = static_cast<int>(std::floor(elapsed / 10.0)) % 2 == 0 ? 1 : 2;  // running, standby
  }

  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data[keys::kTemperature] = temperature;
  for (int zone = 1; zone <= kZones; ++zone) {
    data[sub_key(keys::kTemperature, zone)] =
        temperature - 1.5 * zone + 0.8 * wave(elapsed, 7.0 + zone, phase_ + zone);
  }
  data[keys::kPressure] = fixed(pressure, 4);
  data[keys::kMode] = mode;
  data[keys::kRunning] = running_;
  // count_ keeps its fraction between calls; only the published value is cut to a whole number.
  data[keys::kCount] = static_cast<std::int64_t>(std::floor(count_));
  data[keys::kFirmware] = "v2.3.1";
  data[keys::kSpare] = nullptr;
  // The plain alarm member is the OR of the three numbered bits below and must follow them if a
  // bit is added.
  data[keys::kAlarm] = over_temperature || low_pressure || stopped;
  data[sub_key(keys::kAlarm, 1)] = over_temperature;
  data[sub_key(keys::kAlarm, 2)] = low_pressure;
  data[sub_key(keys::kAlarm, 3)] = stopped;
  data[keys::kLevel] = level_;
  return data;
}

std::string DeviceModel::payload(double elapsed, std::int64_t now_ms) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["action"] = "data";
  message["uuid"] = config_.uuid;
  message["time"] = now_ms;
  message["data"] = sample(elapsed);
  return message.dump();
}

// Any nonzero number is true, but text counts only when it is one of the three words in any letter
// case, so the number 2 is true and the text "2" is false. Null, arrays and objects are false.
bool command_truth(const nlohmann::json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0;
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "1" || text == "true" || text == "on";
  }
  return false;
}

// Invalid JSON parses to a discarded value instead of throwing, and that fails the is_object test.
// The result tells that a known member was taken, even if its value equals the current one.
bool DeviceModel::apply_command(const std::string& body) {
  const auto command = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!command.is_object()) {
    return false;
  }
  const auto data = command.find("data");
  if (data == command.end() || !data->is_object()) {
    return false;
  }
  bool changed = false;
  if (const auto running = data->find(keys::kRunning); running != data->end()) {
    running_ = command_truth(*running);
    changed = true;
  }
  if (const auto level = data->find(keys::kLevel); level != data->end()) {
    // Negative, fractional and text levels are ignored and leave level_ as it was.
    if (level->is_number_unsigned()) {
      level_ = level->get<std::uint64_t>();
      changed = true;
    } else if (level->is_number_integer() && level->get<std::int64_t>() >= 0) {
      level_ = static_cast<std::uint64_t>(level->get<std::int64_t>());
      changed = true;
    }
  }
  return changed;
}

}  // namespace forwarder_sim
