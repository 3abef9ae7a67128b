#include "runner/leftover_children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(LeftoverChildren, StackWaitsUntilItsChildHasLeftIt) {
  std::unique_ptr<EventLoop> loop = newLoop();
  StackSpares spares(1, 32 * 1024);
  LiveGroups groups;
  Strays strays(groups);
  LeftoverChildren left(*loop, groups, strays, 1h);
  Result<ChildStack> stack = spares.take();
  ASSERT_TRUE(stack.ok()) << stack.err.text;
  ExecReport& report = stack.value.report();
  report = ExecReport{1, 0};
  left.leaveStack(std::move(stack.value));
  // A failed exec stores its errno first; the child still runs until its exit.
  report.execErrno = ENOENT;
  left.sweep();
  EXPECT_EQ(left.count(), 1u);
  // What the kernel does at the child's exec or exit.
  __atomic_store_n(&report.running, 0, __ATOMIC_RELEASE);
  left.sweep();
  EXPECT_EQ(left.count(), 0u);
}

// A child that waits for its pipe to close, then exits.
pid_t childHeldBy(int& hold) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    char byte;
    close(ends[1]);
    (void)!read(ends[0], &byte, 1);
    _exit(0);
  }
  close(ends[0]);
  hold = ends[1];
  return pid;
}

// Without blocking, by a sweep of the caller's or by the loop's own alarm;
// and at the end, by waiting.
TEST(LeftoverChildren, ChildIsReaped) {
  enum class By { sweeps, alarm, end };
  for (By by : {By::sweeps, By::alarm, By::end}) {
    SCOPED_TRACE(static_cast<int>(by));
    std::unique_ptr<EventLoop> loop = newLoop();
    LiveGroups groups;
    {
      Strays strays(groups);
      LeftoverChildren left(*loop, groups, strays, by == By::alarm ? 10ms : 1h);
      int hold = -1;
      const pid_t pid = childHeldBy(hold);
      ASSERT_GT(pid, 0);
      groups.add(pid);
      left.leaveUnreaped(pid);
      left.sweep();  // still running: returns at once
      EXPECT_EQ(left.count(), 1u);
      close(hold);
      if (by == By::end) continue;
      const auto none = [&left] { return left.count() == 0; };
      if (by == By::sweeps) {
        EXPECT_TRUE(waitUntil(5s, [&] {
          left.sweep();
          return none();
        }));
      } else {
        EXPECT_TRUE(runUntil(*loop, none, 5s));
      }
    }
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(groups.size(), 0u) << "a reaped child's group is still listed";
  }
}

}  // namespace
