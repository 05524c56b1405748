// The MQTT tunnels on Paho's asynchronous client, and their process-wide registry.
#include <mqtt/async_client.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <tuple>
#include <vector>

#include "app/logger.h"
#include "bridge/mqtt_tunnel.h"
#include "bridge/random_string.h"

namespace lumivar::bridge {

namespace {

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kConnectTimeout{30};
// The bounds of Paho's own reconnecting. They do not apply to the first connection, which is
// retried after options_.first_connect_retry.
constexpr std::chrono::seconds kReconnectMin{1};
constexpr std::chrono::seconds kReconnectMax{10};
// The longest a stop blocks on one client's disconnect; it is the reason the registry stops
// tunnels outside its mutex.
constexpr std::chrono::seconds kDisconnectWait{2};

// The map key of a tunnel, for example "dev1@host:1883". The id comes first here, while the
// registry's methods take the server first; both are string views, so swapped arguments would
// compile and simply find nothing.
std::string tunnel_key(std::string_view id, std::string_view server) {
  std::string key;
  key.reserve(id.size() + 1 + server.size());
  key.append(id).append("@").append(server);
  return key;
}

}  // namespace

// Reports the outcome of a first connection attempt; a failure is retried after a pause.
class Tunnel::ConnectListener final : public mqtt::iaction_listener {
 public:
  explicit ConnectListener(Tunnel& tunnel) : tunnel_(tunnel) {}

 private:
  // Nothing to do: a connection is handled in on_connected, which also runs for later reconnects,
  // where this listener would not be enough.
  void on_success(const mqtt::token& /*tok*/) override {}
  void on_failure(const mqtt::token& /*tok*/) override { tunnel_.retry_connect_later(); }

  Tunnel& tunnel_;
};

// Hands the outcome of each publish to the tunnel's writer; the attempt number rides in the
// token's user context.
class Tunnel::PublishListener final : public mqtt::iaction_listener {
 public:
  explicit PublishListener(TunnelWriter& writer) : writer_(writer) {}

 private:
  static std::uint64_t attempt_of(const mqtt::token& tok) {
    // The pointer is a number in disguise, put there by start_publish, and must not be
    // dereferenced.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tok.get_user_context()));
  }
  void on_success(const mqtt::token& tok) override { writer_.finished(attempt_of(tok), {}); }
  void on_failure(const mqtt::token& tok) override {
    writer_.finished(attempt_of(tok), make_error("publish failed with code " +
                                                 std::to_string(tok.get_return_code())));
  }

  TunnelWriter& writer_;
};

// Only builds the parts; nothing touches the network before start(). The two steps are separate
// because start() needs weak_from_this(), which is empty until a shared_ptr owns the tunnel. The
// random part of the client id matters because a broker drops an existing session when another
// client connects with the same id. The writer's counters pointer shares ownership of the whole
// state, so the counters outlive the tunnel if a writer task still runs.
Tunnel::Tunnel(std::string id, std::string server, const ReaderDeps& deps, TunnelOptions options,
               const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<TunnelState>(std::move(id), std::move(server))),
      options_(options),
      client_id_(state_->id + "-" + RandomString(8) + "-frontend"),
      data_topic_("frontend/" + state_->id + "/data"),
      command_topic_("frontend/" + state_->id + "/command"),
      strand_(boost::asio::make_strand(executor)),
      reader_(std::make_shared<TunnelReader>(state_, deps, strand_)),
      writer_(std::make_shared<TunnelWriter>(
          state_->id, state_->server, std::shared_ptr<TunnelCounters>(state_, &state_->counters),
          strand_, TunnelWriter::Limits{.publish_deadline = options.publish_deadline})),
      retry_timer_(strand_) {
  // Connecting starts now: the first state change.
  state_->counters.state_changed_ms.store(unix_millis_now(), std::memory_order_relaxed);
}

// stop() is harmless when it has already run. The client goes before the other members are
// destroyed, since its callbacks use them through a plain `this`.
Tunnel::~Tunnel() {
  stop();
  client_.reset();  // no callback runs after this
}

// Call once, after the tunnel is owned by a shared_ptr. Handlers, listeners and the publisher are
// set before connect_once(), because a connection may be reported as soon as the attempt has
// begun.
void Tunnel::start() {
  connect_options_ =
      std::make_unique<mqtt::connect_options>(mqtt::connect_options_builder()
                                                  .mqtt_version(MQTTVERSION_3_1_1)
                                                  .user_name(state_->id)
                                                  .clean_session(true)
                                                  .keep_alive_interval(kKeepAlive)
                                                  .connect_timeout(kConnectTimeout)
                                                  .automatic_reconnect(kReconnectMin, kReconnectMax)
                                                  .finalize());
  try {
    // No persistence object: in-flight messages are kept in memory.
    client_ = std::make_unique<mqtt::async_client>("tcp://" + state_->server, client_id_, nullptr);
  } catch (const mqtt::exception& e) {
    log::error("failed to create the MQTT client for " + state_->server + "@" + state_->id + ": " +
               e.what());
    // client_ stays empty and no connection is tried: conn_ is never set, so publishes are
    // refused, and stop() skips the disconnect.
    return;
  }
  client_->set_connected_handler([this](const std::string& /*cause*/) { on_connected(); });
  client_->set_connection_lost_handler(
      [this](const std::string& cause) { on_connection_lost(cause); });
  client_->set_message_callback([this](const mqtt::const_message_ptr& message) {
    on_message(message->get_topic(), message->to_string());
  });
  connect_listener_ = std::make_unique<ConnectListener>(*this);
  publish_listener_ = std::make_unique<PublishListener>(*writer_);
  // The writer's tasks may run after the tunnel has gone: they reach it only while it lives.
  writer_->set_publisher([weak = weak_from_this()](const std::string& body, std::uint64_t attempt) {
    auto self = weak.lock();
    return self ? self->start_publish(body, attempt)
                : Status(make_error("the MQTT tunnel has been closed"));
  });
  connect_once();
}

// The exchange lets one caller through; a second one returns at once, possibly before the first
// has finished. Reader and writer are stopped first and conn_ is cleared next, so that no new
// publish starts while the client disconnects. May block for kDisconnectWait.
void Tunnel::stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  reader_->stop();
  writer_->stop();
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
void Tunnel::connect_once() {
  // Checked again here because a stop or a connection may have come during the pause before a
  // retry.
  if (stopped_.load() || ever_connected_.load()) {
    return;
  }
  try {
    client_->connect(*connect_options_, nullptr, *connect_listener_);
  } catch (const mqtt::exception&) {
    // A refusal thrown at once and a failure reported later to ConnectListener both end in the
    // same delayed retry.
    retry_connect_later();
  }
}

void Tunnel::retry_connect_later() {
  if (stopped_.load() || ever_connected_.load()) {
    return;  // Paho's own reconnecting reports through the same listener: not ours to retry
  }
  // Never on Paho's thread: connect() is called from a task of the tunnel's strand.
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // Setting the expiry cancels a wait already pending, whose handler then gets an error and does
    // nothing. Two failures close together therefore lead to one attempt.
    self->retry_timer_.expires_after(self->options_.first_connect_retry);
    self->retry_timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (auto tunnel = weak.lock(); tunnel && !ec) {
        tunnel->connect_once();
      }
    });
  });
}

void Tunnel::on_connected() {
  // Paho may still report a connection made while the tunnel stopped, even while the client is
  // being destroyed (client_ is then already empty): a stopped tunnel takes no connection.
  mqtt::async_client* const client = client_.get();
  if (stopped_.load() || client == nullptr) {
    return;
  }
  log::info("MQTT client for " + state_->server + "@" + state_->id + " connected");
  // From here on Paho does the reconnecting, and both connect_once and retry_connect_later return
  // early.
  ever_connected_.store(true);
  count_one(state_->counters.connections);
  state_->counters.set_connected(true, unix_millis_now());
  try {
    // The token is not waited for: this runs in a Paho callback, and waiting would hold up the
    // thread that has to deliver the answer. A throw is logged and the tunnel still counts as
    // connected, so it can publish.
    client->subscribe(data_topic_, 0);
  } catch (const mqtt::exception& e) {
    log::error("failed to subscribe to " + data_topic_ + ": " + e.what());
  }
  // Opens the way for publishes. The pointer is borrowed from client_ and stays set through later
  // connection losses.
  conn_.store(client);
  // Runs on each reconnect too; only a start() that answers true is counted as a launch.
  if (reader_->start()) {
    reader_launches_.fetch_add(1);
  }
}

// conn_ is left alone because Paho reconnects the same client; senders find out through
// is_connected() instead.
void Tunnel::on_connection_lost(const std::string& cause) {
  state_->counters.set_connected(false, unix_millis_now());
  std::string user_name;
  if (connect_options_) {
    user_name = connect_options_->get_user_name();
  }
  const std::string client_id = client_ ? client_->get_client_id() : client_id_;
  // Paho gives no reason when the broker simply goes away.
  const std::string reason = cause.empty() ? "connection lost" : cause;
  log::error("MQTT connection for " + state_->server + "@" + state_->id +
             " (username: " + user_name + ", client id: " + client_id + ") lost: " + reason);
}

void Tunnel::on_message(const std::string& topic, std::string body) {
  if (topic != data_topic_) {
    log::error("Received message " + body + " on topic from " + state_->server + "@" + state_->id);
    return;
  }
  if (stopped_.load()) {
    return;
  }
  // Counted before delivery, so the number includes messages the reader then drops or rejects.
  count_one(state_->counters.messages_received);
  // Never waits: Paho calls every client of the process back on this one thread.
  reader_->deliver(std::move(body));
}

bool Tunnel::connected() const {
  // Loaded once into a local: stop() may clear conn_ between the null check and the call.
  const mqtt::async_client* conn = conn_.load();
  return conn != nullptr && conn->is_connected();
}

// Success means only that Paho took the message. The outcome comes later through PublishListener,
// which passes `attempt` back to the writer. An error returned here means the message was not
// handed over. No frame counter changes here, unlike in WriteMessage.
Status Tunnel::start_publish(const std::string& body, std::uint64_t attempt) {
  mqtt::async_client* conn = conn_.load();
  if (conn == nullptr || !conn->is_connected()) {
    return make_error("MQTT client to frontend/" + state_->id + " is not connected");
  }
  try {
    // QoS 0 and not retained: the broker does not acknowledge the message or keep it for a device
    // that subscribes later.
    conn->publish(command_topic_, body.data(), body.size(), 0, false,
                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(attempt)),
                  *publish_listener_);
  } catch (const mqtt::exception& e) {
    log::error(std::string("Failed to write message to MQ: ") + e.what());
    return make_error(e.what());
  }
  return {};
}

// The blocking way to publish, for up to publish_deadline; send() queues instead. It bypasses the
// writer, so it counts its own frames: each call adds one to either frames_published or
// frames_dropped.
Status Tunnel::WriteMessage(std::string_view body) {
  mqtt::async_client* conn = conn_.load();
  if (conn == nullptr || !conn->is_connected()) {
    count_one(state_->counters.frames_dropped);
    return make_error("MQTT client to frontend/" + state_->id + " is not connected");
  }
  try {
    if (!conn->publish(command_topic_, body.data(), body.size(), 0, false)
             ->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                 options_.publish_deadline))) {
      // A timeout counts as dropped, though Paho may still complete the publish afterwards.
      count_one(state_->counters.frames_dropped);
      return make_error("the publish did not complete in time");
    }
  } catch (const mqtt::exception& e) {
    count_one(state_->counters.frames_dropped);
    log::error(std::string("Failed to write message to MQ: ") + e.what());
    return make_error(e.what());
  }
  count_one(state_->counters.frames_published);
  return {};
}

bool Tunnel::send(std::string body) {
  return writer_->offer(std::move(body));
}

// Adds to the counters what lives elsewhere in the state. It takes no registry lock and does not
// wait on the network.
TunnelStatus Tunnel::status() const {
  TunnelStatus status = read_status(state_->counters);
  status.id = state_->id;
  status.server = state_->server;
  status.browsers = state_->activeWs.load(std::memory_order_relaxed);
  status.reader_queue = state_->reader.size();
  return status;
}

// --- MqttTunnelRegistry ---

MqttTunnelRegistry::MqttTunnelRegistry(ReaderDeps deps, TunnelOptions options)
    : deps_(std::move(deps)), options_(options), executor_(options.threads) {
  constexpr std::size_t kInitialRoom = 1024;
  tunnels_.reserve(kInitialRoom);
  // Started last, when the map it sweeps is ready.
  sweeper_ = std::jthread([this](const std::stop_token& stop) { sweep_until_stopped(stop); });
}

MqttTunnelRegistry::~MqttTunnelRegistry() {
  // The sweeper ends first, so no sweep works on the map while it is emptied.
  sweeper_.request_stop();
  if (sweeper_.joinable()) {
    sweeper_.join();
  }
  std::unordered_map<std::string, Entry> tunnels;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the mutex and stopped outside it, since each stop can block.
    tunnels.swap(tunnels_);
  }
  for (auto& [key, entry] : tunnels) {
    entry.tunnel->stop();
  }
  // Must come before the join: destroying a tunnel cancels its waiting retry timer, which the join
  // would otherwise wait out.
  tunnels.clear();
  executor_.join();  // the stopped tunnels' last tasks
}

// Looks up and inserts under one lock, so two callers asking for the same key share one tunnel.
// Returns nullptr only when attaching would create a tunnel at the limit; an existing tunnel can
// be attached to regardless, and startMqtt is not limited.
std::shared_ptr<Tunnel> MqttTunnelRegistry::find_or_create(std::string_view server,
                                                           std::string_view id, bool attaching) {
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lock(mutex_);
    std::string key = tunnel_key(id, server);
    if (auto found = tunnels_.find(key); found != tunnels_.end()) {
      if (attaching) {
        // Raised while the mutex is held. sweep() reads the count under the same mutex, so it
        // cannot remove the tunnel between this lookup and the browser being counted.
        found->second.tunnel->activeWs().fetch_add(1);
        found->second.idle_since.reset();
        found->second.tunnel->browser_attached();
      }
      return found->second.tunnel;
    }
    if (attaching && tunnels_.size() >= options_.tunnel_limit) {
      return nullptr;
    }
    tunnel = std::make_shared<Tunnel>(std::string(id), std::string(server), deps_, options_,
                                      executor_.get_executor());
    if (attaching) {
      tunnel->activeWs().fetch_add(1);
    }
    tunnels_.emplace(std::move(key), Entry{tunnel, std::nullopt});
  }
  // Done after the lock is released, so creating the client does not hold up other lookups.
  // Another caller may already get the tunnel from the map; until it connects, its publishes are
  // refused.
  tunnel->start();
  return tunnel;
}

std::shared_ptr<MQTunnel> MqttTunnelRegistry::startMqtt(std::string_view server,
                                                        std::string_view id) {
  return find_or_create(server, id, false);
}

std::shared_ptr<MQTunnel> MqttTunnelRegistry::attach(std::string_view server, std::string_view id) {
  return find_or_create(server, id, true);
}

// Only a hint: the room may be gone by the time attach() is called, which checks again under its
// own lock and can still return nullptr.
bool MqttTunnelRegistry::has_room(std::string_view server, std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tunnels_.size() < options_.tunnel_limit || tunnels_.contains(tunnel_key(id, server));
}

std::shared_ptr<MQTunnel> MqttTunnelRegistry::find(std::string_view server,
                                                   std::string_view id) const {
  return find_tunnel(server, id);
}

std::shared_ptr<Tunnel> MqttTunnelRegistry::find_tunnel(std::string_view server,
                                                        std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = tunnels_.find(tunnel_key(id, server));
  return found == tunnels_.end() ? nullptr : found->second.tunnel;
}

// Visits copies of the pointers without the mutex, so `visit` may call the registry again, and a
// tunnel swept meanwhile stays alive until its visit is over. It may then be visited when already
// stopped.
void MqttTunnelRegistry::each(const std::function<void(const MQTunnel&)>& visit) const {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mutex_);
    tunnels.reserve(tunnels_.size());
    for (const auto& [key, entry] : tunnels_) {
      tunnels.push_back(entry.tunnel);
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

void MqttTunnelRegistry::sweep_until_stopped(const std::stop_token& stop) {
  // A tunnel goes between one and five quarters of the idle timeout after its last browser.
  const auto period = std::clamp<Clock::duration>(
      options_.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(30));
  std::mutex wait_mutex;
  std::unique_lock lock(wait_mutex);
  // The predicate is always false, so the wait ends on the period or on a stop request, and the
  // loop body tells the two apart. The local mutex protects nothing; the condition variable needs
  // a lock to wait with.
  while (!sweep_wait_.wait_for(lock, stop, period, [] { return false; })) {
    if (stop.stop_requested()) {
      return;
    }
    sweep();
  }
}

// Idle time is counted from the first sweep that sees no browser, not from when the last one left.
// With a 600 s timeout and sweeps 30 s apart, a browser leaving at second 5 is noticed at 30 and
// the tunnel closes at about 630. A tunnel no browser ever joined is treated the same way.
void MqttTunnelRegistry::sweep() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Tunnel>> idle;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      Entry& entry = it->second;
      if (entry.tunnel->activeWs().load() > 0) {
        entry.idle_since.reset();
      } else if (!entry.idle_since) {
        entry.idle_since = now;
      } else if (now - *entry.idle_since >= options_.idle_timeout) {
        // Once erased, the key is free: a browser attaching now gets a new tunnel while the old
        // one is still stopping.
        idle.push_back(std::move(entry.tunnel));
        it = tunnels_.erase(it);
        continue;
      }
      ++it;
    }
  }
  // Outside the mutex: a stop waits a little for each client's disconnect.
  for (const auto& tunnel : idle) {
    tunnel->stop();
    log::info("MQTT tunnel for " + tunnel->server() + "@" + tunnel->id() +
              " closed: no browser attached for " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()) +
              " s");
  }
}

}  // namespace lumivar::bridge
