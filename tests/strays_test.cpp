// Programs whose descendants leave their process group (a new session, a double fork, a job of
// its own that ignores TERM and HUP): the service is their subreaper, so none outlives its run,
// nor the service, even when a second signal ends it at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kStatus = R"({"action":"get_samba_status"})";

// Processes whose command line holds `marker`.
std::vector<pid_t> processesMarked(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // Read with a system call: a process may end in the middle.
    const Fd in(open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    char line[4096];
    const ssize_t n = in.valid() ? read(in.get(), line, sizeof line) : -1;
    if (n > 0 && std::string_view(line, static_cast<size_t>(n)).find(marker) != std::string::npos) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

// Whatever a failing run left, so that the host keeps none of it.
struct KillMarkedAtEnd {
  std::string marker;
  ~KillMarkedAtEnd() {
    for (pid_t pid : processesMarked(marker)) kill(pid, SIGKILL);
  }
};

// Ways out of a group, each a sleep of `marker` seconds left behind, then "ok".
std::vector<std::string> escapes(const std::string& marker) {
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  return {
      "setsid sleep " + marker + quiet + " &",
      "sh -c 'sleep " + marker + " &'" + quiet,
      "setsid sh -c 'sleep " + marker + " & exit'" + quiet + " &",
      "bash -c 'set -m; trap \"\" TERM HUP; sleep " + marker + " &'" + quiet,
  };
}

class Strays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
  }

  void start(const std::string& smbstatus) {
    dir_.linkHost({"setsid", "sh"});
    svc_ = startWithFixtures(dir_, smbstatus, "exit 0");
    ASSERT_TRUE(svc_);
  }

  const std::string marker_ = "7" + std::to_string(getpid()) + ".25";
  KillMarkedAtEnd cleanup_{marker_};
  FixtureDir dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(Strays, TwoHundredEscapingRunsLeaveNoProcess) {
  // Each request takes the next way out, in turn.
  std::string script =
      "n=$(cat /run/escape-count 2>/dev/null || echo 0); echo $((n + 1)) "
      ">/run/escape-count\ncase $((n % 4)) in\n";
  const std::vector<std::string> ways = escapes(marker_);
  for (size_t i = 0; i < ways.size(); ++i) {
    script += std::to_string(i) + ") " + ways[i] + " ;;\n";
  }
  script += "esac\necho ok";
  dir_.linkHost({"cat"});
  start(script);
  size_t answered = 0;
  for (int round = 0; round < 25; ++round) {
    CrowdResult crowd = askAtOnce(svc_->socketPath(), kStatus, 8);
    for (const std::string& reply : crowd.replies) answered += reply == successReply("ok\\n");
  }
  EXPECT_EQ(answered, 200u);
  const size_t rightAfter = processesMarked(marker_).size();
  const bool none =
      waitUntil(patience(10s), [&] { return processesMarked(marker_).empty(); }).has_value();
  std::printf("200 escaping runs: %zu processes left right after, %zu after the wait\n", rightAfter,
              processesMarked(marker_).size());
  RecordProperty("left_right_after", static_cast<int>(rightAfter));
  EXPECT_TRUE(none) << processesMarked(marker_).size() << " left";
  EXPECT_TRUE(waitUntil(patience(5s), [&] { return childrenOf(svc_->pid()).empty(); }))
      << "strays not reaped";
}

TEST_F(Strays, NothingOutlivesASecondSignal) {
  // Runs still going (their first process sleeps too), each with one way out taken.
  std::string script = "case $(( $$ % 4 )) in\n";
  const std::vector<std::string> ways = escapes(marker_);
  for (size_t i = 0; i < ways.size(); ++i) {
    script += std::to_string(i) + ") " + ways[i] + " ;;\n";
  }
  script += "esac\nexec sleep " + marker_;
  start(script);
  std::vector<Fd> asking;
  for (int i = 0; i < 8; ++i) {
    asking.push_back(connectTo(svc_->socketPath()));
    ASSERT_TRUE(sendAll(asking.back().get(), kStatus));
  }
  ASSERT_TRUE(waitUntil(patience(10s), [&] { return processesMarked(marker_).size() >= 16; }));
  ASSERT_EQ(kill(svc_->pid(), SIGTERM), 0);
  ASSERT_TRUE(svc_->waitForLog(
      [](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
          if (line.find("Stopping:") != std::string::npos) return true;
        return false;
      },
      patience(10s)));
  ASSERT_EQ(kill(svc_->pid(), SIGTERM), 0);
  EXPECT_EQ(svc_->waitExit(patience(10s)), 128 + SIGTERM);
  const bool none =
      waitUntil(patience(5s), [&] { return processesMarked(marker_).empty(); }).has_value();
  std::printf("after a second signal: %zu processes left\n", processesMarked(marker_).size());
  EXPECT_TRUE(none) << processesMarked(marker_).size() << " outlived the service";
}

}  // namespace
}  // namespace e2e
