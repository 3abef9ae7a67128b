#include "runner/leftover_children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(LeftoverChildren, StackWaitsForTheEndOfItsStatusPipe) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Result<ChildStack> stack = ChildStack::take();
  ASSERT_TRUE(stack.ok()) << stack.err.text;
  leaveStack(std::move(stack.value), UniqueFd(ends[0]));
  // A failed exec writes its errno first; the child still runs until the end.
  const int err = ENOENT;
  ASSERT_EQ(write(ends[1], &err, sizeof err), static_cast<ssize_t>(sizeof err));
  sweepLeftovers();
  EXPECT_EQ(leftoverCount(), 1u);
  close(ends[1]);
  sweepLeftovers();
  EXPECT_EQ(leftoverCount(), 0u);
}

TEST(LeftoverChildren, ChildIsReapedWithoutBlocking) {
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char byte;
    close(hold[1]);
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  leaveUnreaped(pid);
  sweepLeftovers();  // still running: returns at once
  EXPECT_EQ(leftoverCount(), 1u);
  close(hold[1]);
  for (int tries = 0; tries < 500 && leftoverCount() > 0; ++tries) {
    std::this_thread::sleep_for(10ms);
    sweepLeftovers();
  }
  EXPECT_EQ(leftoverCount(), 0u);
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
