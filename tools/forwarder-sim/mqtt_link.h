// The devices' side of the broker: one MQTT connection that publishes every device's data and
// listens on every device's command topic. Reconnects by itself when the broker goes away or
// is not up yet.
#pragma once

#include <mqtt/async_client.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "forwarder_state.h"
#include "options.h"

namespace forwarder_sim {

class MqttLink {
 public:
  // Retries of the first connection are scheduled on `io`.
  MqttLink(boost::asio::io_context& io, const Options& options, ForwarderState& state);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts connecting; returns at once.
  void start();

  // Publishes at QoS 0 without waiting; false (and nothing sent) while not connected.
  bool publish(const std::string& topic, const std::string& body);

  bool connected() const { return connected_; }

 private:
  class Callbacks;

  void connect();

  boost::asio::io_context& io_;
  boost::asio::steady_timer retry_timer_;
  const Options& options_;
  ForwarderState& state_;
  mqtt::connect_options connect_options_;
  // Declared before the client, so that the client, which calls them, goes first.
  std::unique_ptr<Callbacks> callbacks_;
  std::unique_ptr<mqtt::async_client> client_;
  std::atomic<bool> connected_{false};
  bool failure_logged_ = false;  // touched on the io thread only
};

}  // namespace forwarder_sim
