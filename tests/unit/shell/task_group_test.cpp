// The shell's task group: every task on a thread of its own, all joined.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <stdexcept>

#include "app/logger.h"
#include "shell/task_group.h"

namespace lumivar::shell {
namespace {

TEST(TaskGroupTest, RunsTasksConcurrentlyAndWaitsForTasksStartedByTasks) {
  std::atomic<int> done = 0;
  {
    TaskGroup group;
    std::latch together(4);
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        together.arrive_and_wait();  // only passes when all four run at once
        group.spawn([&] { ++done; });
        ++done;
      });
    }
    group.wait_idle();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(group.running(), 0u);
    for (int i = 0; i < 50; ++i) {
      group.spawn([&] { ++done; });
    }
  }  // the destructor waits for the last fifty
  EXPECT_EQ(done.load(), 58);
}

TEST(TaskGroupTest, ATaskThatThrowsIsLogged) {
  std::ostringstream out;
  log::set_output(&out);
  {
    TaskGroup group;
    group.spawn([] { throw std::runtime_error("listener broke"); });
    group.wait_idle();
  }
  log::set_output(nullptr);
  EXPECT_NE(out.str().find("level=error msg=\"a shell task failed\""), std::string::npos);
  EXPECT_NE(out.str().find("error=\"listener broke\""), std::string::npos) << out.str();
}

}  // namespace
}  // namespace lumivar::shell
