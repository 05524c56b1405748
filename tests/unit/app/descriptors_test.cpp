/*
 * Checks that keep_all_from_children() sets the close-on-exec flag on descriptors that are already
 * open, here both ends of a pipe, so that a program started with exec does not inherit them, while
 * standard error keeps the flag it had.
 */
#include "app/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lumivar {
namespace {

bool closes_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Descriptors, EveryOpenDescriptorIsKeptFromChildren) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // plain pipe(): inherited by children unless marked
  ASSERT_FALSE(closes_on_exec(fds[0]));
  ASSERT_FALSE(closes_on_exec(fds[1]));
  // Recorded beforehand because the test process may itself have been started with either state.
  const bool stderr_marked = closes_on_exec(2);

  keep_all_from_children();

  EXPECT_TRUE(closes_on_exec(fds[0]));
  EXPECT_TRUE(closes_on_exec(fds[1]));
  EXPECT_EQ(closes_on_exec(2), stderr_marked) << "the standard streams stay inheritable";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lumivar
