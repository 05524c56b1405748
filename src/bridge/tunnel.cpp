// The MQTT tunnels on Paho's asynchronous client, and their process-wide registry.
#include <pthread.h>

#include <mqtt/async_client.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "app/logger.h"
#include "bridge/mqtt_tunnel.h"
#include "bridge/random_string.h"

namespace lumivar::bridge {

namespace {

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kReconnectMin{1};
constexpr std::chrono::seconds kReconnectMax{10};
constexpr std::chrono::seconds kDisconnectWait{2};

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

std::string tunnel_key(std::string_view id, std::string_view server) {
  std::string key;
  key.reserve(id.size() + 1 + server.size());
  key.append(id).append("@").append(server);
  return key;
}

}  // namespace

// Reports the outcome of one connection attempt to the connecting thread.
class Tunnel::ConnectListener final : public mqtt::iaction_listener {
 public:
  explicit ConnectListener(Tunnel& tunnel) : tunnel_(tunnel) {}

 private:
  void on_success(const mqtt::token& /*tok*/) override { finish(Attempt::succeeded); }
  void on_failure(const mqtt::token& /*tok*/) override { finish(Attempt::failed); }
  void finish(Attempt outcome) {
    {
      std::lock_guard lock(tunnel_.connect_mutex_);
      tunnel_.attempt_ = outcome;
    }
    tunnel_.connect_done_.notify_all();
  }

  Tunnel& tunnel_;
};

Tunnel::Tunnel(std::string id, std::string server, const ReaderDeps& deps, TunnelOptions options)
    : state_(std::move(id), std::move(server)),
      deps_(deps),
      options_(options),
      client_id_(state_.id + "-" + RandomString(8) + "-frontend"),
      data_topic_("frontend/" + state_.id + "/data"),
      command_topic_("frontend/" + state_.id + "/command") {
  // Connecting starts now: the first state change.
  state_.counters.state_changed_ms.store(unix_millis_now(), std::memory_order_relaxed);
}

Tunnel::~Tunnel() {
  stop();
  client_.reset();  // no callback runs after this
}

void Tunnel::start() {
  connect_options_ =
      std::make_unique<mqtt::connect_options>(mqtt::connect_options_builder()
                                                  .mqtt_version(MQTTVERSION_3_1_1)
                                                  .user_name(state_.id)
                                                  .clean_session(true)
                                                  .keep_alive_interval(kKeepAlive)
                                                  .connect_timeout(kConnectTimeout)
                                                  .automatic_reconnect(kReconnectMin, kReconnectMax)
                                                  .finalize());
  try {
    // No persistence object: in-flight messages are kept in memory.
    client_ = std::make_unique<mqtt::async_client>("tcp://" + state_.server, client_id_, nullptr);
  } catch (const mqtt::exception& e) {
    log::error("failed to create the MQTT client for " + state_.server + "@" + state_.id + ": " +
               e.what());
    return;
  }
  client_->set_connected_handler([this](const std::string& /*cause*/) { on_connected(); });
  client_->set_connection_lost_handler(
      [this](const std::string& cause) { on_connection_lost(cause); });
  client_->set_message_callback([this](const mqtt::const_message_ptr& message) {
    on_message(message->get_topic(), message->to_string());
  });
  connect_listener_ = std::make_unique<ConnectListener>(*this);
  connector_ = std::jthread([this](const std::stop_token& stop) { connect_until_connected(stop); });
}

void Tunnel::stop() {
  {
    std::lock_guard lock(reader_mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  if (connector_.joinable()) {
    connector_.request_stop();
    connector_.join();
  }
  // Closing the queue releases a delivery that waits for room, and wakes the reader task.
  reader_task_.request_stop();
  state_.reader.close();
  if (reader_task_.joinable()) {
    reader_task_.join();
  }
  conn_.store(nullptr);
  if (client_) {
    try {
      client_->disconnect()->wait_for(kDisconnectWait);
    } catch (const mqtt::exception&) {
      // Not connected: nothing to end.
    }
  }
}

// Paho reconnects by itself only after a first success, so the first connection is retried here.
void Tunnel::connect_until_connected(const std::stop_token& stop) {
  name_thread("lv-connect");
  std::unique_lock lock(connect_mutex_);
  while (!stop.stop_requested()) {
    attempt_ = Attempt::pending;
    lock.unlock();
    try {
      client_->connect(*connect_options_, nullptr, *connect_listener_);
    } catch (const mqtt::exception&) {
      std::lock_guard failed(connect_mutex_);
      attempt_ = Attempt::failed;
    }
    lock.lock();
    connect_done_.wait(lock, stop, [&] { return attempt_ != Attempt::pending; });
    if (attempt_ == Attempt::succeeded || stop.stop_requested()) {
      return;
    }
    connect_done_.wait_for(lock, stop, options_.first_connect_retry, [] { return false; });
  }
}

void Tunnel::on_connected() {
  log::info("MQTT client for " + state_.server + "@" + state_.id + " connected");
  count_one(state_.counters.connections);
  state_.counters.set_connected(true, unix_millis_now());
  try {
    client_->subscribe(data_topic_, 0);
  } catch (const mqtt::exception& e) {
    log::error("failed to subscribe to " + data_topic_ + ": " + e.what());
  }
  conn_.store(client_.get());
  start_reader();
}

void Tunnel::start_reader() {
  std::lock_guard lock(reader_mutex_);
  // A running task keeps serving the tunnel; only a finished one is replaced.
  if (stopping_ || reader_alive_.load()) {
    return;
  }
  if (reader_task_.joinable()) {
    reader_task_.join();
  }
  reader_launches_.fetch_add(1);
  reader_alive_.store(true);
  reader_task_ = std::jthread([this](const std::stop_token& stop) {
    name_thread("lv-reader");
    readMessage(state_, deps_, stop);
    reader_alive_.store(false);
  });
}

void Tunnel::on_connection_lost(const std::string& cause) {
  state_.counters.set_connected(false, unix_millis_now());
  std::string user_name;
  if (connect_options_) {
    user_name = connect_options_->get_user_name();
  }
  const std::string client_id = client_ ? client_->get_client_id() : client_id_;
  // Paho gives no reason when the broker simply goes away.
  const std::string reason = cause.empty() ? "connection lost" : cause;
  log::error("MQTT connection for " + state_.server + "@" + state_.id + " (username: " + user_name +
             ", client id: " + client_id + ") lost: " + reason);
}

void Tunnel::on_message(const std::string& topic, std::string body) {
  if (topic != data_topic_) {
    log::error("Received message " + body + " on topic from " + state_.server + "@" + state_.id);
    return;
  }
  count_one(state_.counters.messages_received);
  // Waits while the queue is full, which holds up further deliveries of this connection.
  state_.reader.push(std::move(body));
}

bool Tunnel::connected() const {
  const mqtt::async_client* conn = conn_.load();
  return conn != nullptr && conn->is_connected();
}

Status Tunnel::WriteMessage(std::string_view body) {
  mqtt::async_client* conn = conn_.load();
  if (conn == nullptr || !conn->is_connected()) {
    count_one(state_.counters.frames_dropped);
    return make_error("MQTT client to frontend/" + state_.id + " is not connected");
  }
  try {
    conn->publish(command_topic_, body.data(), body.size(), 0, false)->wait();
  } catch (const mqtt::exception& e) {
    count_one(state_.counters.frames_dropped);
    log::error(std::string("Failed to write message to MQ: ") + e.what());
    return make_error(e.what());
  }
  count_one(state_.counters.frames_published);
  return {};
}

TunnelStatus Tunnel::status() const {
  TunnelStatus status = read_status(state_.counters);
  status.id = state_.id;
  status.server = state_.server;
  status.browsers = state_.activeWs.load(std::memory_order_relaxed);
  status.reader_queue = state_.reader.size();
  return status;
}

MqttTunnelRegistry::MqttTunnelRegistry(ReaderDeps deps, TunnelOptions options)
    : deps_(std::move(deps)), options_(options) {
  constexpr std::size_t kInitialRoom = 1024;
  tunnels_.reserve(kInitialRoom);
}

MqttTunnelRegistry::~MqttTunnelRegistry() {
  std::lock_guard lock(mutex_);
  for (auto& [key, tunnel] : tunnels_) {
    tunnel->stop();
  }
}

std::shared_ptr<MQTunnel> MqttTunnelRegistry::startMqtt(std::string_view server,
                                                        std::string_view id) {
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lock(mutex_);
    std::string key = tunnel_key(id, server);
    if (auto found = tunnels_.find(key); found != tunnels_.end()) {
      return found->second;
    }
    tunnel = std::make_shared<Tunnel>(std::string(id), std::string(server), deps_, options_);
    tunnels_.emplace(std::move(key), tunnel);
  }
  tunnel->start();
  return tunnel;
}

std::shared_ptr<MQTunnel> MqttTunnelRegistry::find(std::string_view id,
                                                   std::string_view server) const {
  return find_tunnel(id, server);
}

std::shared_ptr<Tunnel> MqttTunnelRegistry::find_tunnel(std::string_view id,
                                                        std::string_view server) const {
  std::lock_guard lock(mutex_);
  const auto found = tunnels_.find(tunnel_key(id, server));
  return found == tunnels_.end() ? nullptr : found->second;
}

void MqttTunnelRegistry::each(const std::function<void(const MQTunnel&)>& visit) const {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mutex_);
    tunnels.reserve(tunnels_.size());
    for (const auto& [key, tunnel] : tunnels_) {
      tunnels.push_back(tunnel);
    }
  }
  std::sort(tunnels.begin(), tunnels.end(), [](const auto& a, const auto& b) {
    return std::tie(a->id(), a->server()) < std::tie(b->id(), b->server());
  });
  for (const auto& tunnel : tunnels) {
    visit(*tunnel);
  }
}

std::size_t MqttTunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tunnels_.size();
}

}  // namespace lumivar::bridge
