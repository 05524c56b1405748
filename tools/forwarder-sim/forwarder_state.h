// What the simulated forwarder knows and remembers: its devices, the commands that reached
// them, the last alarm definitions it was given and whether its broker link is up. Shared by
// the HTTP service, the MQTT link and the data ticker, so every member is behind one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device_model.h"
#include "options.h"

namespace forwarder_sim {

struct ReceivedCommand {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string device;     // the topic's device id, listed or not
  std::string topic;
  std::string body;
  std::int64_t received_ms = 0;
};

struct AlarmDefsUpload {
  std::string uuid;
  std::string view_id;
  std::string defs;  // as received
  std::string content_type;
  std::string origin;
  std::int64_t received_ms = 0;
};

// One data message ready to go out.
struct OutgoingData {
  std::string topic;
  std::string body;
};

class ForwarderState {
 public:
  // How many commands are kept for tests to read; older ones are forgotten.
  static constexpr std::size_t kCommandLogLimit = 10'000;

  explicit ForwarderState(const Options& options);

  // The device list of GET "/mqtt_list".
  nlohmann::ordered_json device_list() const;

  // One data message per device that is not paused at `elapsed` seconds; remembered as each
  // device's last.
  std::vector<OutgoingData> next_data(double elapsed, std::int64_t now_ms);
  // Makes a device stop (true) or go on (false) sending data while the simulator keeps running;
  // false when no device has that uuid.
  bool set_paused(const std::string& uuid, bool paused);
  void count_published(std::size_t n);

  // Records a message of "frontend/{id}/command" and lets the device act on it.
  void record_command(const std::string& topic, const std::string& body, std::int64_t now_ms);
  // Commands with seq above `after`, of `device` when that is not empty.
  nlohmann::ordered_json commands(std::uint64_t after, const std::string& device) const;

  void record_alarm_defs(AlarmDefsUpload upload);
  nlohmann::ordered_json last_alarm_defs() const;

  void set_mqtt_connected(bool connected);
  nlohmann::ordered_json status() const;
  // Each device with its access level, running state and last data message.
  nlohmann::ordered_json devices_debug() const;

 private:
  const Options options_;
  mutable std::mutex mutex_;
  std::vector<DeviceModel> devices_;
  std::vector<std::string> last_payloads_;
  std::vector<bool> paused_;
  std::deque<ReceivedCommand> commands_;
  std::uint64_t next_seq_ = 1;
  std::optional<AlarmDefsUpload> alarm_defs_;
  std::uint64_t alarm_defs_count_ = 0;
  bool mqtt_connected_ = false;
  std::uint64_t published_ = 0;
};

// The device id of "frontend/{id}/command", or nothing for any other topic.
std::optional<std::string> command_topic_device(const std::string& topic);

std::string data_topic(const std::string& device);
std::string command_topic(const std::string& device);

}  // namespace forwarder_sim
