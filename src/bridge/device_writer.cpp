// The device writer task and the login notification.
#include "bridge/device_writer.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "app/logger.h"
#include "json/writer.h"

namespace lumivar::bridge {

// Tells a device its new level through the queue of messages to devices, drains that queue into
// the matching tunnels, and publishes a tunnel's frames one at a time. In the publishing part,
// offer() queues a frame and posts pump(), which starts one publish; its outcome or its deadline
// leads to end_attempt(), which pumps again. The mutex guards the frames, the publisher and the
// stop and pump flags, while the busy flag, attempt number and timer are used only on the strand.
// Tasks hold a shared pointer to the writer, so it must be owned by one.
std::string NotificationBody(const std::vector<NotifyPeer>& peers, std::string_view device_id,
                             std::uint64_t level) {
  json::Value data = json::Value::object();
  // The first node with this serial wins, and the flag ends the outer loop too. Without a match,
  // "vnode_id" and "vnode_root" are left out and the data holds the level alone.
  for (const auto& peer : peers) {
    bool found = false;
    for (const auto& node : peer.VNodes) {
      if (node.Serial == device_id) {
        data["vnode_id"] = node.ID;
        data["vnode_root"] = peer.Serial;
        found = true;
        break;
      }
    }
    if (found) {
      break;
    }
  }
  data["data_2000"] = level;
  json::Value body = json::Value::object();
  body["action"] = "update";
  body["uuid"] = std::string(device_id);
  body["data"] = std::move(data);
  // Only texts and an integer: writing cannot fail (invalid UTF-8 in an id is replaced).
  auto text = json::write(body);
  return text ? std::move(*text) : std::string();
}

// Success means that the message was queued, not that the device received it. A full queue is
// reported at once instead of waited for.
Status notifyDevice(MessageQueue& to_device, const VorlanPeers& peers, std::string_view device_id,
                    std::string_view server, std::uint64_t level) {
  std::string body = NotificationBody(peers.vorlanPeers(), device_id, level);
  log::debug("notifying device " + std::string(device_id) + "@" + std::string(server) + ": " +
             body);
  if (!to_device.try_push(
          WSMessage{std::string(device_id), std::string(server), std::move(body)})) {
    const std::string text = "the queue of messages to devices is full: device " +
                             std::string(device_id) + " was not told the new level";
    log::error(text);
    return make_error(text);
  }
  return {};
}

void log_write_failure(std::string_view id, std::string_view server, const std::string& error) {
  log::error("failed to write to MQTT: " + error,
             {{"id", std::string(id)}, {"server", std::string(server)}});
}

DeviceWriter::DeviceWriter(MessageQueue& to_device, const TunnelRegistry& tunnels)
    : to_device_(to_device), tunnels_(tunnels) {}

DeviceWriter::~DeviceWriter() {
  stop();
}

void DeviceWriter::start() {
  task_ = std::jthread([this](const std::stop_token& stop) {
    while (auto message = to_device_.pop(stop)) {
      write(*message);
    }
  });
}

// May be called again: after the join the task is no longer joinable, so the destructor's call
// does nothing.
void DeviceWriter::stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void DeviceWriter::write(const WSMessage& message) {
  auto tunnel = tunnels_.find(message.Destination, message.ID);
  if (!tunnel) {
    count_one(without_tunnel_);
    return;
  }
  tunnel->send(message.Payload);
}

// --- TunnelWriter ---

TunnelWriter::TunnelWriter(std::string id, std::string server,
                           std::shared_ptr<TunnelCounters> counters, Strand strand, Limits limits)
    : id_(std::move(id)),
      server_(std::move(server)),
      counters_(std::move(counters)),
      strand_(std::move(strand)),
      limits_(limits),
      deadline_(strand_) {}

void TunnelWriter::set_publisher(StartPublish start_publish) {
  std::lock_guard lock(mutex_);
  start_publish_ = std::move(start_publish);
}

bool TunnelWriter::offer(std::string body) {
  {
    std::lock_guard lock(mutex_);
    // An empty queue ignores the byte limit, so one oversized frame can still pass. With a limit
    // of 100 bytes, a 150-byte frame enters an empty queue, and a 1-byte frame behind it is
    // refused because 151 exceeds 100.
    const bool full = frames_.size() >= limits_.frames ||
                      (!frames_.empty() && bytes_ + body.size() > limits_.bytes);
    if (!stopped_ && !full) {
      bytes_ += body.size();
      frames_.push_back(std::move(body));
      if (!pump_queued_) {
        pump_queued_ = true;
        boost::asio::post(strand_, [self = shared_from_this()] { self->pump(); });
      }
      return true;
    }
    // After a stop, frames are refused without being counted or logged as dropped.
    if (stopped_) {
      return false;
    }
  }
  dropped("its queue is full");
  return false;
}

std::size_t TunnelWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void TunnelWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  // The timer is touched only on the strand, so the cancellation is posted there.
  boost::asio::post(strand_, [self = shared_from_this()] { self->deadline_.cancel(); });
}

// An outcome counts only for the attempt in progress: if attempt 7 timed out and 8 is running, a
// late result for 7 is ignored. Posting also lets a publisher report from inside its own start
// call, before the busy flag is set.
void TunnelWriter::finished(std::uint64_t attempt, Status outcome) {
  boost::asio::post(strand_, [self = shared_from_this(), attempt, outcome = std::move(outcome)] {
    if (self->busy_ && self->attempt_ == attempt) {
      self->end_attempt(outcome, false);
    }
  });
}

void TunnelWriter::pump() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before any frame is taken, so a frame offered from here on posts a new pump and
    // can't be left waiting.
    pump_queued_ = false;
  }
  // A few frames per task, so that a flood to one device lets other tunnels' tasks run.
  constexpr int kBatch = 16;
  // A started publish ends the loop through the busy flag; further rounds happen only after frames
  // that failed to start.
  for (int i = 0; i < kBatch && !busy_; ++i) {
    std::string body;
    StartPublish start_publish;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || frames_.empty()) {
        return;
      }
      body = std::move(frames_.front());
      frames_.pop_front();
      bytes_ -= body.size();
      start_publish = start_publish_;
    }
    const std::uint64_t attempt = ++attempt_;
    const Status started =
        start_publish ? start_publish(body, attempt)
                      : Status(make_error("MQTT client to frontend/" + id_ + " is not connected"));
    if (!started) {
      count_one(counters_->frames_dropped);
      log_write_failure(id_, server_, started.error());
      continue;
    }
    busy_ = true;
    deadline_.expires_after(limits_.publish_deadline);
    deadline_.async_wait([self = shared_from_this(), attempt](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error and is ignored. The attempt number covers a timer
      // that had already expired when its publish ended.
      if (!ec && self->busy_ && self->attempt_ == attempt) {
        self->end_attempt({}, true);
      }
    });
  }
  if (!busy_) {
    // Reached with frames left when the whole batch failed to start; the rest goes to a new task.
    std::lock_guard lock(mutex_);
    if (!frames_.empty() && !stopped_ && !pump_queued_) {
      pump_queued_ = true;
      boost::asio::post(strand_, [self = shared_from_this()] { self->pump(); });
    }
  }
}

// The busy flag must be cleared before the final pump, which would otherwise start nothing.
void TunnelWriter::end_attempt(const Status& outcome, bool timed_out) {
  busy_ = false;
  deadline_.cancel();
  if (timed_out) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.publish_deadline).count();
    // 5000 ms is written as "5 s", 1500 ms as "1500 ms".
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    dropped("a publish did not complete within " + limit);
  } else if (!outcome) {
    count_one(counters_->frames_dropped);
    log::error("Failed to write message to MQ: " + outcome.error());
    log_write_failure(id_, server_, outcome.error());
  } else {
    count_one(counters_->frames_published);
    dropping_.store(false);
  }
  pump();
}

void TunnelWriter::dropped(const std::string& why) {
  count_one(counters_->frames_dropped);
  // The exchange returns the earlier state, so only the first drop of a run is logged, though each
  // is counted. A completed publish resets it.
  if (!dropping_.exchange(true)) {
    log::error("dropping frames to frontend/" + id_ + "/command: " + why,
               {{"id", id_}, {"server", server_}});
  }
}

}  // namespace lumivar::bridge
