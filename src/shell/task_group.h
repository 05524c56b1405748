// Tasks of the window shell: every listener delivery and page call runs on a thread of its own,
// owned here and joined when it is done or when the group goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace lumivar::shell {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new thread. An exception escaping it is logged, never rethrown.
  void spawn(std::function<void()> task);

  // Waits until no task is running, including tasks started by tasks meanwhile.
  void wait_idle();

  std::size_t running() const;

 private:
  using Threads = std::list<std::thread>;

  // Joins the threads whose tasks have finished. Called with the lock held.
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  Threads threads_;
  std::vector<Threads::iterator> finished_;
  std::size_t running_ = 0;
};

}  // namespace lumivar::shell
