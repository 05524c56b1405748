// Messages to devices: the device writer task that hands the to-device queue to the tunnels'
// own writers, those writers, and the login notification (`notifyDevice`) that they carry.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/result.h"
#include "bridge/tunnel.h"
#include "bridge/ws_message.h"

namespace lumivar::bridge {

// A virtual node announced by a device-side peer, as the notification needs it.
struct NotifyNode {
  std::string ID;
  std::string Serial;  // the device id the node stands for
};

// A discovered peer of the role "vorlan" with the virtual nodes it announces.
struct NotifyPeer {
  std::string Serial;
  std::vector<NotifyNode> VNodes;
};

// The discovered "vorlan" peers, in the order of the discovery list; filled by discovery.
class VorlanPeers {
 public:
  virtual ~VorlanPeers() = default;
  // A copy taken under the discovery table's own lock.
  virtual std::vector<NotifyPeer> vorlanPeers() const = 0;
};

// The body telling a device the access level now in force (0 after a logout):
// {"action":"update","uuid":id,"data":{"vnode_id":..,"vnode_root":..,"data_2000":level}}, the
// virtual node members only when a peer announces the device as a node.
std::string NotificationBody(const std::vector<NotifyPeer>& peers, std::string_view device_id,
                             std::uint64_t level);

// Queues the notification for the device behind `server` on the to-device queue without
// waiting; the device writer task hands it to the device's tunnel. An error when the queue is
// full: the device is not told.
Status notifyDevice(MessageQueue& to_device, const VorlanPeers& peers, std::string_view device_id,
                    std::string_view server, std::uint64_t level);

// Logs a failed write of a frame to a device: "failed to write to MQTT: <error>" with the fields
// id and server.
void log_write_failure(std::string_view id, std::string_view server, const std::string& error);

// The device writer task: takes each message of the to-device queue, in queue order, and hands
// it to the own writer of the tunnel named by its device id and broker without waiting, so that
// one slow broker holds up only its own devices. A message without a tunnel is dropped; no
// tunnel is created here.
class DeviceWriter {
 public:
  DeviceWriter(MessageQueue& to_device, const TunnelRegistry& tunnels);
  ~DeviceWriter();
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // Starts the task. Once only.
  void start();
  // Ends the task (tests); the process never stops it otherwise.
  void stop();

  // Hands one message over as the task does.
  void write(const WSMessage& message);

  // Messages dropped because no tunnel of their device and broker exists (the tunnels count
  // what they publish and drop themselves).
  std::uint64_t frames_without_tunnel() const {
    return without_tunnel_.load(std::memory_order_relaxed);
  }

 private:
  MessageQueue& to_device_;
  const TunnelRegistry& tunnels_;
  std::atomic<std::uint64_t> without_tunnel_{0};
  std::jthread task_;
};

// The own writer of one tunnel: a bounded queue of frames for the device, published one at a time
// in order by short tasks on the tunnel's strand of a shared executor. A publish that has not
// completed by its deadline is given up: the frame counts as dropped and the next one goes.
class TunnelWriter : public std::enable_shared_from_this<TunnelWriter> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Starts publishing `body` and returns at once; the outcome is reported later through
  // finished() with the same `attempt`. An error here ends the attempt at once.
  using StartPublish = std::function<Status(const std::string& body, std::uint64_t attempt)>;

  struct Limits {
    std::chrono::steady_clock::duration publish_deadline = std::chrono::seconds(10);
    std::size_t frames = 1024;        // frames waiting
    std::size_t bytes = 64ull << 20;  // their bytes together (one frame is always taken)
  };

  // `id` and `server` name the tunnel in logs; `counters` get its counts. Until set_publisher()
  // every frame fails as not connected.
  TunnelWriter(std::string id, std::string server, std::shared_ptr<TunnelCounters> counters,
               Strand strand, Limits limits);

  void set_publisher(StartPublish start_publish);

  // Queues `body` without waiting. False, with the frame dropped and counted, when the queue is
  // full or the writer stopped.
  bool offer(std::string body);
  // The outcome of a publish; callable from any thread (MQTT callbacks included).
  void finished(std::uint64_t attempt, Status outcome);
  // Drops what waits and ends the writer; callable from any thread, does not wait.
  void stop();

  std::size_t waiting() const;

 private:
  void pump();  // on the strand
  void end_attempt(const Status& outcome, bool timed_out);
  // Counts a dropped frame and logs the first of a burst.
  void dropped(const std::string& why);

  const std::string id_;
  const std::string server_;
  const std::shared_ptr<TunnelCounters> counters_;
  Strand strand_;
  const Limits limits_;
  boost::asio::steady_timer deadline_;

  mutable std::mutex mutex_;  // guards the queue, the publisher and stopped_
  StartPublish start_publish_;
  std::deque<std::string> frames_;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
  bool pump_queued_ = false;

  std::atomic<bool> dropping_{false};  // within a burst of frames given up
  // On the strand only.
  bool busy_ = false;
  std::uint64_t attempt_ = 0;
};

}  // namespace lumivar::bridge
