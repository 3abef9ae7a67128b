// Every signal whose default would end the service is either the orderly stop (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT) or ignored; the programs it runs get each at its default, none blocked.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

// The program's SigBlk and SigIgn lines, as its output.
constexpr std::string_view kMasks = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";

TEST(Signals, StraySignalsAreIgnoredAndTheProgramsGetThemAtTheirDefault) {
  FixtureDir dir;
  dir.linkHost({"grep"});
  auto svc = startWithFixtures(dir, kMasks, "exit 0");
  ASSERT_TRUE(svc);
  // An emulator or a sanitizer runtime keeps faults and real-time signals for its own use (with
  // threads of its own that do not block them), and the emulator's mask is what the programs
  // inherit there.
  std::vector<int> stray = {SIGUSR1, SIGUSR2};
  if (!serviceSlowed()) {
    stray.insert(stray.end(), {SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ,
                               SIGSEGV, SIGBUS, SIGABRT, SIGSYS, SIGRTMIN + 3, SIGRTMAX});
  }
  for (int sig : stray) {
    SCOPED_TRACE(sig);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(svc->pid(), sig), 0);
    EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
    EXPECT_TRUE(svc->running()) << svc->logText();
  }
  if (underEmulation()) return;
  const std::optional<std::string> masks =
      replyData(roundTrip(svc->socketPath(), R"({"action":"get_samba_status"})"));
  ASSERT_TRUE(masks);
  std::printf("the program's masks:\n%s", masks->c_str());
  EXPECT_NE(masks->find("SigBlk:\t0000000000000000"), std::string::npos) << *masks;
  // Nothing ignored but what the service's own parent ignored (here nothing).
  EXPECT_NE(masks->find("SigIgn:\t0000000000000000"), std::string::npos) << *masks;
}

TEST(Signals, SigquitIsAnOrderlyStop) {
  FixtureDir dir;
  auto svc = startWithFixtures(dir, "exit 0", "exit 0");
  ASSERT_TRUE(svc);
  ASSERT_EQ(kill(svc->pid(), SIGQUIT), 0);
  EXPECT_EQ(svc->waitExit(patience(10s)), 0) << svc->logText();
  EXPECT_NE(svc->logText().find("Stopping: 0 connections open"), std::string::npos)
      << svc->logText();
}

}  // namespace
}  // namespace e2e
