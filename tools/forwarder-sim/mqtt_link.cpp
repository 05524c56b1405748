// The devices' side of the broker: data out, commands in.
#include "mqtt_link.h"

#include <mqtt/async_client.h>
#include <boost/asio/post.hpp>
#include <chrono>
#include <random>

#include "log.h"

namespace forwarder_sim {
namespace {

// Every device's command topic at once: commands for ids the simulator does not list are
// recorded too, so a test can see a frame that went to the wrong device.
constexpr const char* kCommandFilter = "frontend/+/command";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string client_id(const std::string& serial) {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string suffix;
  for (int i = 0; i < 8; ++i) {
    suffix += "0123456789abcdef"[digit(gen)];
  }
  return serial + "-" + suffix;
}

}  // namespace

// Paho's first connection attempt is not covered by its automatic reconnection: a failed one
// is retried from here, on the io thread, until it succeeds; after that Paho reconnects itself.
class MqttLink::Callbacks : public virtual mqtt::iaction_listener {
 public:
  explicit Callbacks(MqttLink& link) : link_(link) {}

 private:
  void on_failure(const mqtt::token&) override {
    boost::asio::post(link_.io_, [link = &link_] {
      if (!link->failure_logged_) {
        log::error("broker " + link->options_.broker_address() +
                   " not reachable yet; retrying every second");
        link->failure_logged_ = true;
      }
      link->retry_timer_.expires_after(std::chrono::seconds(1));
      link->retry_timer_.async_wait([link](const boost::system::error_code& ec) {
        if (!ec) {
          link->connect();
        }
      });
    });
  }
  void on_success(const mqtt::token&) override {}

  MqttLink& link_;
};

MqttLink::MqttLink(boost::asio::io_context& io, const Options& options, ForwarderState& state)
    : io_(io), retry_timer_(io), options_(options), state_(state) {}

MqttLink::~MqttLink() {
  if (client_) {
    try {
      if (client_->is_connected()) {
        client_->disconnect(std::chrono::seconds(1))->wait_for(std::chrono::seconds(2));
      }
    } catch (const mqtt::exception&) {
      // The process is ending; a broker that does not answer the goodbye changes nothing.
    }
  }
}

void MqttLink::start() {
  client_ = std::make_unique<mqtt::async_client>("tcp://" + options_.broker_address(),
                                                 client_id(options_.serial));
  client_->set_connected_handler([this](const std::string&) {
    connected_ = true;
    state_.set_mqtt_connected(true);
    log::info("connected to broker " + options_.broker_address());
    try {
      client_->subscribe(kCommandFilter, 0);
    } catch (const mqtt::exception& e) {
      log::error(std::string("cannot subscribe to the command topics: ") + e.what());
    }
  });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    connected_ = false;
    state_.set_mqtt_connected(false);
    log::error("connection to broker " + options_.broker_address() + " lost" +
               (cause.empty() ? "" : ": " + cause));
  });
  client_->set_message_callback([this](const mqtt::const_message_ptr& message) {
    const auto& topic = message->get_topic();
    const auto body = message->to_string();
    log::info("command on " + topic + ": " + body);
    state_.record_command(topic, body, now_ms());
  });

  auto connect_options = mqtt::connect_options_builder()
                             .mqtt_version(MQTTVERSION_3_1_1)
                             .clean_session(true)
                             .keep_alive_interval(std::chrono::seconds(30))
                             .connect_timeout(std::chrono::seconds(10))
                             .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(5))
                             .finalize();
  connect_options_ = std::move(connect_options);
  callbacks_ = std::make_unique<Callbacks>(*this);
  connect();
}

void MqttLink::connect() {
  try {
    client_->connect(connect_options_, nullptr, *callbacks_);
  } catch (const mqtt::exception& e) {
    log::error(std::string("cannot start connecting to the broker: ") + e.what());
  }
}

bool MqttLink::publish(const std::string& topic, const std::string& body) {
  if (!connected_ || !client_) {
    return false;
  }
  try {
    client_->publish(topic, body.data(), body.size(), 0, false);
    return true;
  } catch (const mqtt::exception& e) {
    log::error("publish on " + topic + " failed: " + e.what());
    return false;
  }
}

}  // namespace forwarder_sim
