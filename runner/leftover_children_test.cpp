#include "runner/leftover_children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(LeftoverChildren, StackWaitsUntilItsChildHasLeftIt) {
  Result<ChildStack> stack = ChildStack::take();
  ASSERT_TRUE(stack.ok()) << stack.err.text;
  ExecReport& report = stack.value.report();
  report = ExecReport{1, 0};
  leaveStack(std::move(stack.value));
  // A failed exec stores its errno first; the child still runs until its exit.
  report.execErrno = ENOENT;
  sweepLeftovers();
  EXPECT_EQ(leftoverCount(), 1u);
  // What the kernel does at the child's exec or exit.
  __atomic_store_n(&report.running, 0, __ATOMIC_RELEASE);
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
