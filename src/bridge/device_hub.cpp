// The device WebSocket hub: "/ws/{id}" connections grouped by device id, fed by the
// from-device queue.
#include "bridge/device_hub.h"

#include "app/logger.h"
#include "bridge/level_guard.h"
#include "server/cors.h"

namespace lumivar::bridge {

namespace beast = boost::beast;

Client::Client(std::string device_id, Hub& owner, std::shared_ptr<WsConnection> connection)
    : id(std::move(device_id)), hub(owner), conn(std::move(connection)) {
  if (conn) {
    send.set_waker([weak = std::weak_ptr<WsConnection>(conn)] {
      if (auto c = weak.lock()) {
        c->wake();
      }
    });
  }
}

Hub::Hub(MessageQueue& from_device, MessageQueue& to_device, ByteQueue& current_feed,
         PumpTimings timings)
    : from_device_(from_device),
      to_device_(to_device),
      current_feed_(current_feed),
      timings_(timings) {}

Hub::~Hub() {
  stop();
}

void Hub::start() {
  reader_ = std::jthread([this](const std::stop_token& stop) {
    thread_.feed(from_device_, stop, [this](WSMessage message) { broadcast(std::move(message)); });
  });
}

void Hub::stop() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  thread_.stop();
  // A stopped hub lets go of its connections, so they end with their own event loop: those
  // registered while it was stopping too. The thread is gone, so this runs here.
  thread_.call([this] { clients.clear(); });
}

void Hub::register_client(std::shared_ptr<Client> client) {
  thread_.post([this, client = std::move(client)] { clients.add(client->id, client); });
}

void Hub::unregister_client(std::shared_ptr<Client> client) {
  thread_.post([this, client = std::move(client)] { clients.remove(client->id, client); });
}

std::size_t Hub::client_count(const std::string& device_id) {
  std::size_t count = 0;
  thread_.call([&] { count = clients.size(device_id); });
  return count;
}

void Hub::broadcast(WSMessage message) {
  // The debug stream first; its hub drains the feed without waiting on anyone.
  current_feed_.push(message.Payload);
  clients.offer(message.ID, message);
}

// --- "/ws/{id}" ---

namespace {

// The pumps of one device WebSocket: frames go to the device's tunnel, snapshots come from the
// client's send queue.
class DevicePumps final : public PumpOwner {
 public:
  DevicePumps(std::shared_ptr<Client> client, std::shared_ptr<MQTunnel> tunnel)
      : client_(std::move(client)), tunnel_(std::move(tunnel)) {}

  bool frame_received(std::string& frame) override {
    if (refuse_login_level_frame(frame, *tunnel_)) {
      return true;
    }
    // A refused offer drops its argument, so the frame stays here until it is taken.
    if (!client_->hub.to_device().try_push(WSMessage{tunnel_->id(), tunnel_->server(), frame})) {
      return false;
    }
    frame.clear();
    return true;
  }
  void read_ended() override { client_->hub.unregister_client(client_); }
  std::optional<std::string> next_frame(bool& closed) override {
    if (auto message = client_->send.take(closed)) {
      return std::move(message->Payload);
    }
    return std::nullopt;
  }
  void write_ended() override { tunnel_->activeWs().fetch_sub(1); }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<MQTunnel> tunnel_;
};

// Characters that a device id must not hold: it becomes a level of the device's MQTT topics.
constexpr std::string_view kTopicSpecial("+#/\0", 4);

}  // namespace

server::Handler websocketHandler(Hub& hub, TunnelRegistry& tunnels, audit::Audit& audit) {
  return [&hub, &tunnels, &audit](server::Request& request, server::Reply& reply) {
    std::string id(request.param("id"));
    std::string server = request.form_value("server");
    if (id.empty() || server.empty()) {
      log::error("device UUID or server cannot be empty");
      return;
    }
    // A wildcard would subscribe to other devices' data, a slash would move the topics.
    if (id.find_first_of(kTopicSpecial) != std::string::npos) {
      log::error("device UUID cannot contain '+', '#', '/' or NUL: " + log::quoted(id));
      reply.set_text(server::http::status::bad_request, "Bad Request\n");
      return;
    }
    // The selected view's pages are sandboxed (an opaque origin) and use this socket.
    if (!websocket_origin_allowed(request) && !server::from_sandboxed_page(request)) {
      refuse_websocket_origin(reply);
      audit.record(audit::request_event(request, audit::Category::request, "foreign_origin",
                                        audit::Outcome::failure, {{"path", request.path}}));
      return;
    }
    if (!tunnels.has_room(server, id)) {
      audit.record(audit::request_event(request, audit::Category::request, "tunnel_cap",
                                        audit::Outcome::failure,
                                        {{"device", id}, {"server", server}}));
      log::error("no room for another MQTT tunnel (the limit of open tunnels is reached): " +
                 log::quoted(server + "@" + id) + " refused");
      reply.set_text(server::http::status::service_unavailable, "Service Unavailable\n");
      return;
    }
    reply.upgrade = [&hub, &tunnels, id = std::move(id), server = std::move(server)](
                        beast::tcp_stream&& stream, server::UpgradeRequest&& upgrade) {
      accept_websocket(std::move(stream), std::move(upgrade), hub.timings(),
                       [&hub, &tunnels, id, server](const std::shared_ptr<WsConnection>& conn) {
                         auto tunnel = tunnels.attach(server, id);
                         if (!tunnel) {
                           // Filled up since the check before the upgrade.
                           log::error(
                               "no room for another MQTT tunnel (the limit of open "
                               "tunnels is reached): " +
                               log::quoted(server + "@" + id) + " closed");
                           conn->end();
                           return;
                         }
                         auto client = std::make_shared<Client>(id, hub, conn);
                         hub.register_client(client);
                         start_pumps(conn, std::make_shared<DevicePumps>(client, tunnel));
                       });
    };
  };
}

}  // namespace lumivar::bridge
