// What the simulated forwarder knows and remembers.
#include "forwarder_state.h"

namespace forwarder_sim {

namespace {
// Keeps the simulated forwarder's memory and turns it into JSON for reading back. Data goes out
// through next_data(), which asks each unpaused device for a payload and remembers it; commands
// come in through record_command(), which logs them and hands them to the matching device. The
// vectors devices_, last_payloads_ and paused_ are parallel: index i means the same device in all
// three. Methods that touch changing members lock one non-recursive mutex, so they must not call
// one another while holding it.
constexpr std::string_view kTopicPrefix = "frontend/";
constexpr std::string_view kCommandSuffix = "/command";
}  // namespace

std::string data_topic(const std::string& device) {
  return std::string(kTopicPrefix) + device + "/data";
}

std::string command_topic(const std::string& device) {
  return std::string(kTopicPrefix) + device + std::string(kCommandSuffix);
}

// The length check comes first so that prefix and suffix cannot overlap and the id has at least
// one character. The two take 9 + 8 = 17 characters: "frontend//command" (17) is refused,
// "frontend/a/command" (18) gives "a".
std::optional<std::string> command_topic_device(const std::string& topic) {
  if (topic.size() <= kTopicPrefix.size() + kCommandSuffix.size() ||
      topic.compare(0, kTopicPrefix.size(), kTopicPrefix) != 0 ||
      topic.compare(topic.size() - kCommandSuffix.size(), kCommandSuffix.size(), kCommandSuffix) !=
          0) {
    return std::nullopt;
  }
  auto device =
      topic.substr(kTopicPrefix.size(), topic.size() - kTopicPrefix.size() - kCommandSuffix.size());
  // An id is a single topic level, so "frontend/a/b/command" is refused although its prefix and
  // suffix fit.
  if (device.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return device;
}

ForwarderState::ForwarderState(const Options& options) : options_(options) {
  int index = 0;
  for (const auto& device : options_.devices) {
    devices_.emplace_back(device, index++);
  }
  // Sized once here; devices_ does not grow afterwards, which keeps the indexes of the three
  // vectors in step.
  last_payloads_.resize(devices_.size());
  paused_.resize(devices_.size(), false);
}

// Takes no lock because it reads only options_, a const copy made at construction.
nlohmann::ordered_json ForwarderState::device_list() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& device : options_.devices) {
    nlohmann::ordered_json entry;
    entry["uuid"] = device.uuid;
    entry["friendly_name"] = device.friendly_name;
    if (!device.vnode_id.empty()) {
      entry["vnode_root"] = options_.vorlan_serial;
      entry["vnode_id"] = device.vnode_id;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<OutgoingData> ForwarderState::next_data(double elapsed, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  std::vector<OutgoingData> out;
  out.reserve(devices_.size());
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // A paused device is not asked for a payload, and its remembered one stays the last that was
    // sent out before the pause.
    if (paused_[i]) {
      continue;
    }
    auto body = devices_[i].payload(elapsed, now_ms);
    // This has to be a copy: the next line moves body into the outgoing message.
    last_payloads_[i] = body;
    out.push_back({data_topic(devices_[i].config().uuid), std::move(body)});
  }
  return out;
}

bool ForwarderState::set_paused(const std::string& uuid, bool paused) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].config().uuid == uuid) {
      paused_[i] = paused;
      return true;
    }
  }
  return false;
}

void ForwarderState::count_published(std::size_t n) {
  std::lock_guard lock(mutex_);
  published_ += n;
}

void ForwarderState::record_command(const std::string& topic, const std::string& body,
                                    std::int64_t now_ms) {
  // A topic of another shape is logged all the same, with an empty device id.
  const auto device = command_topic_device(topic).value_or("");
  std::lock_guard lock(mutex_);
  commands_.push_back({next_seq_++, device, topic, body, now_ms});
  // Each call adds one entry, so dropping one is enough. After 10,001 commands the log holds seq 2
  // to 10,001.
  if (commands_.size() > kCommandLogLimit) {
    commands_.pop_front();
  }
  for (auto& model : devices_) {
    if (model.config().uuid == device) {
      model.apply_command(body);
    }
  }
}

nlohmann::ordered_json ForwarderState::commands(std::uint64_t after,
                                                const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::ordered_json::array();
  for (const auto& command : commands_) {
    // A reader can poll with the highest seq it has seen: after = 5 gives 6 and up, after = 0
    // gives everything still kept.
    if (command.seq <= after || (!device.empty() && command.device != device)) {
      continue;
    }
    nlohmann::ordered_json entry;
    entry["seq"] = command.seq;
    entry["device"] = command.device;
    entry["topic"] = command.topic;
    entry["body"] = command.body;
    // Parsed for convenience; null when the body is not JSON (it is recorded all the same).
    entry["json"] = nlohmann::ordered_json::parse(command.body, nullptr, false);
    // With exceptions turned off, a failed parse yields a discarded value, which is not valid JSON
    // and must not stay in the entry.
    if (entry["json"].is_discarded()) {
      entry["json"] = nullptr;
    }
    entry["received_ms"] = command.received_ms;
    list.push_back(std::move(entry));
  }
  return list;
}

void ForwarderState::record_alarm_defs(AlarmDefsUpload upload) {
  std::lock_guard lock(mutex_);
  // Only the latest upload is kept, while the count covers all of them.
  alarm_defs_ = std::move(upload);
  ++alarm_defs_count_;
}

nlohmann::ordered_json ForwarderState::last_alarm_defs() const {
  std::lock_guard lock(mutex_);
  if (!alarm_defs_) {
    return nullptr;
  }
  nlohmann::ordered_json out;
  out["uuid"] = alarm_defs_->uuid;
  out["view_id"] = alarm_defs_->view_id;
  out["defs_text"] = alarm_defs_->defs;
  auto defs = nlohmann::ordered_json::parse(alarm_defs_->defs, nullptr, false);
  out["defs"] = defs.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(defs);
  out["content_type"] = alarm_defs_->content_type;
  out["origin"] = alarm_defs_->origin;
  out["received_ms"] = alarm_defs_->received_ms;
  out["count"] = alarm_defs_count_;
  return out;
}

void ForwarderState::set_mqtt_connected(bool connected) {
  std::lock_guard lock(mutex_);
  mqtt_connected_ = connected;
}

nlohmann::ordered_json ForwarderState::status() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out;
  out["mqtt_connected"] = mqtt_connected_;
  out["broker"] = options_.broker_address();
  out["published"] = published_;
  // Counts dropped commands too: seq starts at 1, so after three commands next_seq_ is 4 and this
  // gives 3.
  out["commands"] = next_seq_ - 1;
  out["alarm_defs_uploads"] = alarm_defs_count_;
  return out;
}

nlohmann::ordered_json ForwarderState::devices_debug() const {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    nlohmann::ordered_json entry;
    entry["uuid"] = devices_[i].config().uuid;
    entry["level"] = devices_[i].level();
    entry["running"] = devices_[i].running();
    entry["paused"] = static_cast<bool>(paused_[i]);
    if (last_payloads_[i].empty()) {
      entry["last_data"] = nullptr;
    } else {
      // This is the throwing form of parse, so payload() has to produce valid JSON; the empty text
      // of a device that has not sent yet is caught above.
      entry["last_data"] = nlohmann::ordered_json::parse(last_payloads_[i]);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace forwarder_sim
