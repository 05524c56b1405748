// Tasks of the window shell: one owned thread per task.
#include "shell/task_group.h"

#include <exception>
#include <utility>

#include "app/logger.h"

namespace lumivar::shell {

TaskGroup::~TaskGroup() {
  wait_idle();
  std::unique_lock lock(mutex_);
  reap(lock);
}

void TaskGroup::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it : finished_) {
    done.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
  // A finished task may still be leaving its thread; join without holding the lock.
  lock.unlock();
  for (auto& thread : done) {
    thread.join();
  }
  lock.lock();
}

void TaskGroup::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  reap(lock);
  ++running_;
  auto slot = threads_.emplace(threads_.end());
  *slot = std::thread([this, slot, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("a shell task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("a shell task failed");
    }
    std::lock_guard done(mutex_);
    finished_.push_back(slot);
    if (--running_ == 0) {
      idle_.notify_all();
    }
  });
}

void TaskGroup::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace lumivar::shell
