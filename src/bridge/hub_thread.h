// The single thread that owns a hub's state.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bridge/bounded_queue.h"

namespace lumivar::bridge {

// A single thread that owns a hub's state: everything that touches it runs there, in order.
class HubThread {
 public:
  HubThread();
  ~HubThread();
  HubThread(const HubThread&) = delete;
  HubThread& operator=(const HubThread&) = delete;

  // Queues `task`; once stopped, the task is dropped at once, in the caller's thread.
  void post(std::function<void()> task);
  // Runs `task` on the hub thread and waits until it has run; once stopped, runs it in the
  // caller's thread.
  void call(const std::function<void()>& task);
  // Ends the thread and drops the tasks it had not run yet. What those tasks hold (clients, and
  // through them connections of the server's event loop) goes now, while that loop still
  // exists, not whenever the hub itself is destroyed.
  void stop();

  // Takes each item of `queue` until `stop` is requested and runs `deliver` with it on this
  // thread, one at a time and in queue order. Runs on the caller's thread (a hub's feeder).
  template <typename T, typename Deliver>
  void feed(BoundedQueue<T>& queue, const std::stop_token& stop, Deliver deliver) {
    while (auto item = queue.pop(stop)) {
      call([&] { deliver(std::move(*item)); });
    }
  }

 private:
  std::mutex mutex_;  // guards stopped_ and the context's existence against post() and call()
  bool stopped_ = false;
  std::unique_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace lumivar::bridge
