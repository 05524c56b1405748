// The MQTT tunnels on Paho's asynchronous client, and their process-wide registry.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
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

#include "bridge/device_writer.h"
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
  // How long a publish may take before its frame is given up.
  std::chrono::steady_clock::duration publish_deadline = std::chrono::seconds(10);
  // A tunnel without a browser for this long is closed and removed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  // Tunnels that attach() may hold at once.
  std::size_t tunnel_limit = 1000;
  // Threads of the executor that runs every tunnel's reader, writer and timers.
  std::size_t threads = 2;
};

// One device on one broker: subscribed to "frontend/{id}/data", publishing on
// "frontend/{id}/command". Connects as soon as it is started and keeps its connection until it is
// stopped. Owns no thread: its reader, its writer and its connection retries are short tasks on
// one strand of the registry's executor. Made by the registry (shared, for the tasks' sake) and
// never outlives it.
class Tunnel final : public MQTunnel, public std::enable_shared_from_this<Tunnel> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  Tunnel(std::string id, std::string server, const ReaderDeps& deps, TunnelOptions options,
         const boost::asio::any_io_executor& executor);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Creates the client and starts connecting; returns at once.
  void start();
  // Stops connecting, the reader, the writer and the client (waiting a little for the
  // disconnect); the tunnel stays usable only for failing writes.
  void stop();

  const std::string& id() const override { return state_->id; }
  const std::string& server() const override { return state_->server; }
  std::atomic<std::uint64_t>& activeWs() override { return state_->activeWs; }
  Status WriteMessage(std::string_view body) override;
  bool send(std::string body) override;
  TunnelStatus status() const override;
  void count_dropped_frame() override { count_one(state_->counters.frames_dropped); }

  // A browser has attached: snapshots start at once.
  void browser_attached() { reader_->browser_attached(); }

  // "{id}-{8 random characters}-frontend"
  const std::string& client_id() const { return client_id_; }
  // Whether the client reports a live connection right now.
  bool connected() const;
  // Whether the reader serves the tunnel.
  bool reading() const { return state_->reading.load(); }
  // How many times the reader has been started (once, however often the tunnel reconnects).
  std::uint64_t reader_launches() const { return reader_launches_.load(); }

 private:
  class ConnectListener;
  class PublishListener;

  void on_connected();
  void on_connection_lost(const std::string& cause);
  void on_message(const std::string& topic, std::string body);
  void connect_once();
  void retry_connect_later();
  Status start_publish(const std::string& body, std::uint64_t attempt);

  const std::shared_ptr<TunnelState> state_;
  const TunnelOptions options_;
  const std::string client_id_;
  const std::string data_topic_;
  const std::string command_topic_;
  Strand strand_;
  const std::shared_ptr<TunnelReader> reader_;
  const std::shared_ptr<TunnelWriter> writer_;
  boost::asio::steady_timer retry_timer_;  // on strand_

  std::unique_ptr<mqtt::connect_options> connect_options_;
  std::unique_ptr<ConnectListener> connect_listener_;
  std::unique_ptr<PublishListener> publish_listener_;
  std::unique_ptr<mqtt::async_client> client_;
  // The client once it has connected; read by publishes on other threads.
  std::atomic<mqtt::async_client*> conn_{nullptr};
  std::atomic<bool> ever_connected_{false};  // from then on Paho reconnects by itself
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> reader_launches_{0};
};

// The process-wide registry: device id + "@" + broker address to tunnel, one mutex. A tunnel
// that has had no browser for the idle timeout is stopped and removed by the registry's sweeper;
// the next browser for the pair makes a new one. Owns the executor of all tunnels' tasks.
class MqttTunnelRegistry final : public TunnelRegistry {
 public:
  explicit MqttTunnelRegistry(ReaderDeps deps, TunnelOptions options = {});
  ~MqttTunnelRegistry() override;
  MqttTunnelRegistry(const MqttTunnelRegistry&) = delete;
  MqttTunnelRegistry& operator=(const MqttTunnelRegistry&) = delete;

  // Find-or-create without the tunnel limit (the limit is for browsers, see attach()).
  std::shared_ptr<MQTunnel> startMqtt(std::string_view server, std::string_view id) override;
  std::shared_ptr<MQTunnel> attach(std::string_view server, std::string_view id) override;
  bool has_room(std::string_view server, std::string_view id) const override;
  std::shared_ptr<MQTunnel> find(std::string_view server, std::string_view id) const override;
  void each(const std::function<void(const MQTunnel&)>& visit) const override;

  // The concrete tunnel, for diagnostics and tests; nullptr when absent.
  std::shared_ptr<Tunnel> find_tunnel(std::string_view server, std::string_view id) const;
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<Tunnel> tunnel;
    std::optional<Clock::time_point> idle_since;  // since when the sweeper saw no browser
  };

  std::shared_ptr<Tunnel> find_or_create(std::string_view server, std::string_view id,
                                         bool attaching);
  void sweep_until_stopped(const std::stop_token& stop);
  void sweep();

  const ReaderDeps deps_;
  const TunnelOptions options_;
  boost::asio::thread_pool executor_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> tunnels_;
  std::condition_variable_any sweep_wait_;
  std::jthread sweeper_;  // last: stopped before the members it uses go away
};

}  // namespace lumivar::bridge
