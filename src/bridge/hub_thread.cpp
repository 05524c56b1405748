// The single thread that owns a hub's state.
#include "bridge/hub_thread.h"

#include <boost/asio/post.hpp>
#include <future>

namespace lumivar::bridge {

namespace asio = boost::asio;

HubThread::HubThread()
    : context_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*context_)),
      thread_([context = context_.get()] { context->run(); }) {}

HubThread::~HubThread() {
  stop();
}

void HubThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!stopped_) {
    asio::post(*context_, std::move(task));
  }
}

void HubThread::call(const std::function<void()>& task) {
  // Set when the queued task has run, or when it is dropped unrun by stop(): the caller never
  // waits for a task that will not come.
  struct Finish {
    std::promise<void> promise;
    Finish() = default;
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() { promise.set_value(); }
  };
  auto finish = std::make_shared<Finish>();
  auto finished = finish->promise.get_future();
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      asio::post(*context_, [&task, finish = std::move(finish)] { task(); });
      queued = true;
    }
  }
  if (!queued) {
    task();
    return;
  }
  finished.wait();
}

void HubThread::stop() {
  std::unique_ptr<asio::io_context> context;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    context = std::move(context_);
  }
  work_.reset();
  context->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Destroying the context destroys the tasks it still holds.
}

}  // namespace lumivar::bridge
