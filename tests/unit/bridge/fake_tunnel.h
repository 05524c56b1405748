// A tunnel registry for unit tests of the hubs and the device writer: records what is written
// instead of talking MQTT.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/device_writer.h"
#include "bridge/tunnel.h"

namespace lumivar::bridge::testing {

class FakeTunnel : public MQTunnel {
 public:
  FakeTunnel(std::string id, std::string server) : id_(std::move(id)), server_(std::move(server)) {}

  const std::string& id() const override { return id_; }
  const std::string& server() const override { return server_; }
  std::atomic<std::uint64_t>& activeWs() override { return active_; }

  Status WriteMessage(std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) {
      return make_error(error_);
    }
    written_.emplace_back(body);
    return {};
  }

  void count_dropped_frame() override { count_one(counters.frames_dropped); }
  // Publishes at once, as a tunnel's writer would.
  bool send(std::string body) override {
    if (auto written = WriteMessage(body); !written) {
      count_one(counters.frames_dropped);
      log_write_failure(id_, server_, written.error());
    }
    return true;
  }

  TunnelStatus status() const override {
    TunnelStatus status = read_status(counters);
    status.id = id_;
    status.server = server_;
    status.browsers = active_.load();
    return status;
  }

  // What a real tunnel counts as it goes; tests set them directly.
  TunnelCounters counters;

  // Makes later writes fail with `text` (empty: succeed again).
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::string id_;
  std::string server_;
  std::atomic<std::uint64_t> active_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> written_;
  std::string error_;
};

class FakeRegistry : public TunnelRegistry {
 public:
  std::shared_ptr<MQTunnel> startMqtt(std::string_view server, std::string_view id) override {
    return get_or_add(id, server);
  }
  std::shared_ptr<MQTunnel> attach(std::string_view server, std::string_view id) override {
    if (!has_room(server, id)) {
      return nullptr;
    }
    auto tunnel = get_or_add(id, server);
    tunnel->activeWs().fetch_add(1);
    return tunnel;
  }
  bool has_room(std::string_view server, std::string_view id) const override {
    std::lock_guard lock(mutex_);
    return tunnels_.size() < limit_ ||
           tunnels_.contains(std::string(id) + "@" + std::string(server));
  }
  std::shared_ptr<MQTunnel> find(std::string_view server, std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = tunnels_.find(std::string(id) + "@" + std::string(server));
    return it == tunnels_.end() ? nullptr : it->second;
  }
  // In key order, which is the order of device id and broker for the ids tests use.
  void each(const std::function<void(const MQTunnel&)>& visit) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [key, tunnel] : tunnels_) {
      visit(*tunnel);
    }
  }

  // The tunnel of the pair, created when absent (as startMqtt does).
  std::shared_ptr<FakeTunnel> get_or_add(std::string_view id, std::string_view server) {
    std::lock_guard lock(mutex_);
    auto& slot = tunnels_[std::string(id) + "@" + std::string(server)];
    if (!slot) {
      slot = std::make_shared<FakeTunnel>(std::string(id), std::string(server));
    }
    return slot;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tunnels_.size();
  }
  // The number of tunnels attach() may make (unlimited unless set).
  void set_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t limit_ = SIZE_MAX;
  std::map<std::string, std::shared_ptr<FakeTunnel>> tunnels_;
};

}  // namespace lumivar::bridge::testing
