// The MQTT tunnels on Paho's asynchronous client, and their process-wide registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bridge/formatter.h"
#include "bridge/tunnel.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace lumivar::bridge {

struct TunnelOptions {
  // Wait between failed first connection attempts; after one success Paho reconnects by itself.
  std::chrono::milliseconds first_connect_retry{5'000};
};

// One device on one broker: subscribed to "frontend/{id}/data", publishing on
// "frontend/{id}/command". Connects as soon as it is started and keeps its connection until it
// is destroyed (in the app: until the process ends).
class Tunnel final : public MQTunnel {
 public:
  Tunnel(std::string id, std::string server, const ReaderDeps& deps, TunnelOptions options);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Creates the client and starts connecting; returns at once.
  void start();
  // Stops connecting, the reader task and the client; the tunnel stays usable only for failing
  // writes. Called on destruction; the app never stops a tunnel.
  void stop();

  const std::string& id() const override { return state_.id; }
  const std::string& server() const override { return state_.server; }
  std::atomic<std::uint64_t>& activeWs() override { return state_.activeWs; }
  Status WriteMessage(std::string_view body) override;
  TunnelStatus status() const override;
  void count_dropped_frame() override { count_one(state_.counters.frames_dropped); }

  // "{id}-{8 random characters}-frontend"
  const std::string& client_id() const { return client_id_; }
  // Whether the client reports a live connection right now.
  bool connected() const;
  // Whether a reader task is serving the tunnel.
  bool reading() const { return state_.reading.load(); }
  // How many reader tasks have been launched (at most one runs at a time).
  std::uint64_t reader_launches() const { return reader_launches_.load(); }

 private:
  class ConnectListener;

  void on_connected();
  void on_connection_lost(const std::string& cause);
  void on_message(const std::string& topic, std::string body);
  void connect_until_connected(const std::stop_token& stop);
  void start_reader();

  TunnelState state_;
  const ReaderDeps deps_;
  const TunnelOptions options_;
  const std::string client_id_;
  const std::string data_topic_;
  const std::string command_topic_;

  std::unique_ptr<mqtt::connect_options> connect_options_;
  std::unique_ptr<mqtt::async_client> client_;
  // The client once it has connected; read by WriteMessage on other threads.
  std::atomic<mqtt::async_client*> conn_{nullptr};

  // Outcome of the pending first connection attempt.
  std::mutex connect_mutex_;
  std::condition_variable_any connect_done_;
  enum class Attempt { pending, succeeded, failed } attempt_ = Attempt::pending;
  std::unique_ptr<ConnectListener> connect_listener_;
  std::jthread connector_;

  std::mutex reader_mutex_;
  bool stopping_ = false;  // guarded by reader_mutex_
  std::atomic<std::uint64_t> reader_launches_{0};
  std::atomic<bool> reader_alive_{false};  // from launch until readMessage has returned
  std::jthread reader_task_;
};

// The process-wide registry: device id + "@" + broker address to tunnel, one mutex. Tunnels are
// added and never removed; destroying the registry stops them all (tests; the app never does).
class MqttTunnelRegistry final : public TunnelRegistry {
 public:
  explicit MqttTunnelRegistry(ReaderDeps deps, TunnelOptions options = {});
  ~MqttTunnelRegistry() override;
  MqttTunnelRegistry(const MqttTunnelRegistry&) = delete;
  MqttTunnelRegistry& operator=(const MqttTunnelRegistry&) = delete;

  std::shared_ptr<MQTunnel> startMqtt(std::string_view server, std::string_view id) override;
  std::shared_ptr<MQTunnel> find(std::string_view id, std::string_view server) const override;
  void each(const std::function<void(const MQTunnel&)>& visit) const override;

  // The concrete tunnel, for diagnostics and tests; nullptr when absent.
  std::shared_ptr<Tunnel> find_tunnel(std::string_view id, std::string_view server) const;
  std::size_t size() const;

 private:
  const ReaderDeps deps_;
  const TunnelOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;
};

}  // namespace lumivar::bridge
