/*
 * Starts a real process group of two and checks that killAll ends both members, and that a group
 * stays listed until its child is reaped.
 */
#include "runner/live_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

// A child in a group of its own that starts a grandchild there, both sleeping
// with `marker` in their command lines.
pid_t groupOfTwo(const std::string& marker) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const std::string script = "sleep " + marker + " & exec sleep " + marker;
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set by parent and child alike, so the group exists whichever runs first; once the child has
  // exec'd this call fails harmlessly.
  setpgid(pid, pid);
  return pid;
}

TEST(LiveGroups, KillAllReachesEveryMemberAndAReapedChildLeavesTheList) {
  // Process 1234 gives "61234.5", a sleep of about 17 hours that also tells this test's processes
  // apart.
  const std::string marker = "6" + std::to_string(getpid()) + ".5";
  LiveGroups groups;
  const pid_t pid = groupOfTwo(marker);
  ASSERT_GT(pid, 0);
  groups.add(pid);
  EXPECT_TRUE(waitUntil(5s, [&] { return processesMarked(marker).size() == 2; }));
  int status = 0;
  EXPECT_EQ(groups.reap(pid, status, WNOHANG), 0) << "reaped while it runs";
  EXPECT_EQ(groups.killAll(), 1u);
  EXPECT_EQ(groups.reap(pid, status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(groups.size(), 0u);
  // The grandchild is not ours to reap, so its end can only be polled for.
  EXPECT_TRUE(waitUntil(5s, [&] { return processesMarked(marker).empty(); }))
      << "the grandchild outlived the kill";
  EXPECT_EQ(groups.killAll(), 0u);
}

}  // namespace
