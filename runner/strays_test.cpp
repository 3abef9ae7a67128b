#include "runner/strays.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

// A child that starts a grandchild in a session of its own and ends: the
// grandchild, sleeping with `marker` in its command line, is an orphan.
void leaveAnOrphan(const std::string& marker) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (fork() == 0) {
      setsid();
      execl("/bin/sleep", "sleep", marker.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(Strays, AnOrphanComesBackToTheSubreaperAndIsKilledAndReaped) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    GTEST_SKIP() << "no subreaper here (qemu-user refuses it)";
  const std::string marker = "8" + std::to_string(getpid()) + ".5";
  LiveGroups groups;
  Strays strays(groups);
  leaveAnOrphan(marker);
  ASSERT_TRUE(waitUntil(5s, [&] { return processesMarked(marker).size() == 1; }));
  {
    // Not while a spawn may be between its clone and its listing.
    const LiveGroups::Starting starting(groups);
    EXPECT_EQ(strays.end(), 1u);
    EXPECT_EQ(processesMarked(marker).size(), 1u) << "killed while a spawn was under way";
  }
  EXPECT_EQ(strays.end(), 1u);
  EXPECT_TRUE(waitUntil(5s, [&] { return strays.end() == 0; })) << "not reaped";
  EXPECT_TRUE(processesMarked(marker).empty());
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
