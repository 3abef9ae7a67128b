// Requests for one program share its runs: a request joins a run that has not
// started yet, never one under way, and every reader gets the same reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kAsk = R"({"action":"get_samba_status"})";

// A smbstatus that numbers its runs (each takes the lowest free number in
// `runs`, atomically, by mkdir), runs a while (the first 8, as many as may run
// at once, `first` seconds, later ones `later`), then prints its number and
// ends with `status`.
std::unique_ptr<Service> startNumbering(FixtureDir& dir, const TempDir& runs, int status,
                                        std::string_view first, std::string_view later) {
  dir.linkHost({"mkdir"});
  const std::string smbstatus =
      "n=1\nwhile ! mkdir '" + runs.path() + "'/$n 2>/dev/null; do n=$((n + 1)); done\n" +
      "if [ $n -le 8 ]; then sleep " + std::string(first) + "; else sleep " + std::string(later) +
      "; fi\nprintf 'run %d' $n\nexit " + std::to_string(status);
  return startWithFixtures(dir, smbstatus, "true");
}

size_t runsStarted(const TempDir& runs) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(runs.path())) {
    (void)entry;
    ++n;
  }
  return n;
}

bool waitForRuns(const TempDir& runs, size_t count) {
  const auto until = std::chrono::steady_clock::now() + patience(10s);
  while (runsStarted(runs) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Asks on a new connection, and waits until that request's run has started.
Fd askAndAwaitItsRun(const Service& svc, const TempDir& runs) {
  Fd fd = connectTo(svc.socketPath());
  EXPECT_TRUE(sendAll(fd.get(), kAsk));
  EXPECT_TRUE(waitForRuns(runs, 1));
  return fd;
}

// The run number in a reply "run N" of `reply`, or 0.
size_t runOf(const std::string& reply) {
  std::optional<std::string> data = replyData(reply);
  size_t n = 0;
  if (data && std::sscanf(data->c_str(), "run %zu", &n) == 1) return n;
  return 0;
}

// 64 connections, of 8 user ids as root, else of our own.
std::vector<Fd> herdOf(const std::string& socketPath) {
  std::vector<Fd> herd;
  for (uid_t uid = 5000; herd.size() < 64; ++uid) {
    if (ownUserNamespace()) {
      herd.push_back(connectTo(socketPath));
      continue;
    }
    for (Fd& fd : connectAs(uid, socketPath, 8)) herd.push_back(std::move(fd));
  }
  return herd;
}

TEST(SharedRuns, AHerdSharesFewRunsAndNoReplyIsOlderThanItsRequest) {
  FixtureDir dir;
  TempDir runs;
  auto svc = startNumbering(dir, runs, 0, "1", "0.5");
  ASSERT_TRUE(svc);
  // The first request starts run 1 at once; the herd asks while it is under way.
  Fd first = askAndAwaitItsRun(*svc, runs);
  std::vector<Fd> herd = herdOf(svc->socketPath());
  ASSERT_EQ(herd.size(), 64u);
  std::vector<size_t> startedBefore;
  for (Fd& fd : herd) {
    startedBefore.push_back(runsStarted(runs));
    ASSERT_TRUE(sendAll(fd.get(), kAsk));
  }

  std::optional<std::string> firstReply = readToEnd(first.get(), patience(20s));
  EXPECT_EQ(firstReply, successReply("run 1"));
  for (size_t i = 0; i < herd.size(); ++i) {
    std::optional<std::string> reply = readToEnd(herd[i].get(), patience(20s));
    ASSERT_TRUE(reply) << "client " << i;
    const size_t run = runOf(*reply);
    EXPECT_EQ(*reply, successReply("run " + std::to_string(run))) << "client " << i;
    EXPECT_GT(run, startedBefore[i]) << "client " << i << " was answered by a run under way";
  }
  const double perReply =
      static_cast<double>(runsStarted(runs)) / static_cast<double>(herd.size() + 1);
  RecordProperty("herd_runs_per_reply", std::to_string(perReply));
  std::printf("65 requests, %zu runs: %.3f runs per reply\n", runsStarted(runs), perReply);
  EXPECT_LE(perReply, 0.25);
}

TEST(SharedRuns, AFailedRunFailsEveryReaderWithItsText) {
  FixtureDir dir;
  TempDir runs;
  auto svc = startNumbering(dir, runs, 3, "0.3", "0.3");
  ASSERT_TRUE(svc);
  Fd first = askAndAwaitItsRun(*svc, runs);
  CrowdResult crowd = askAtOnce(svc->socketPath(), kAsk, 16, patience(20s));
  EXPECT_EQ(readToEnd(first.get(), patience(20s)), failureReply("exit status 3"));
  for (const std::string& reply : crowd.replies) EXPECT_EQ(reply, failureReply("exit status 3"));
  EXPECT_LT(runsStarted(runs), 17u) << "the crowd shared no run";
}

// Two readers wait for run 9 while runs 1 to 8, as many as may run at once,
// are under way: the one that stays is answered when the other goes
// (whichever of them leads); when both go, their run is ended as a gone
// client's is, long before its end. Each client is a user of its own, so
// that no user's own bound on runs holds a request back.
TEST(SharedRuns, AReaderThatGoesLeavesTheRunToTheOthersAndTheLastEndsIt) {
  E2E_SKIP_UNLESS_ROOT("connecting as 10 user ids");
  for (bool bothGo : {false, true}) {
    SCOPED_TRACE(bothGo ? "both go" : "one goes");
    FixtureDir dir;
    TempDir runs;
    auto svc = startNumbering(dir, runs, 0, "2", bothGo ? "600" : "0.5");
    ASSERT_TRUE(svc);
    const auto ask = [&](uid_t uid) {
      std::vector<Fd> one = connectAs(uid, svc->socketPath(), 1);
      EXPECT_EQ(one.size(), 1u);
      EXPECT_TRUE(!one.empty() && sendAll(one[0].get(), kAsk));
      return one.empty() ? Fd() : std::move(one[0]);
    };
    std::vector<Fd> full;
    for (uid_t uid = 5000; uid < 5008; ++uid) full.push_back(ask(uid));
    ASSERT_TRUE(waitForRuns(runs, 8));
    Fd leaving = ask(5008);
    Fd staying = ask(5009);
    for (Fd& fd : full) {
      std::optional<std::string> reply = readToEnd(fd.get(), patience(20s));
      ASSERT_TRUE(reply);
      EXPECT_LE(runOf(*reply), 8u);
    }
    ASSERT_TRUE(waitForRuns(runs, 9));
    leaving = Fd();
    if (!bothGo) {
      EXPECT_EQ(readToEnd(staying.get(), patience(20s)), successReply("run 9"));
      EXPECT_EQ(runsStarted(runs), 9u);
      continue;
    }
    staying = Fd();
    const auto until = std::chrono::steady_clock::now() + patience(10s);
    while (!childrenOf(svc->pid()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(childrenOf(svc->pid()).empty()) << "the run outlived its last reader";
  }
}

}  // namespace
}  // namespace e2e
