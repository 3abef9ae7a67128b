/*
 * Drives awaitStop with a pipe in place of the signalfd and with steps that only count their
 * calls. A signal sent before the call waits in the pipe, so only the first test needs a second
 * thread. How long a stop lasts is set by the number of drain checks that answer no, as awaitStop
 * waits up to 10 ms for a signal after each.
 */
#include "service/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A pipe stands in for the signalfd: it carries the same records.
struct FakeSignals {
  FakeSignals() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  void send(int sig) {
    signalfd_siginfo info{};
    info.ssi_signo = static_cast<uint32_t>(sig);
    EXPECT_EQ(::write(write.get(), &info, sizeof info), static_cast<ssize_t>(sizeof info));
  }
  UniqueFd read, write;
};

// Atomic because the first test reads begun from its own thread while awaitStop may be running the
// steps.
struct Counts {
  std::atomic<int> begun{0}, graceOver{0}, drainChecks{0};
};

// Drained from the check after drainedAfterChecks on: with 3, the fourth call is the first to say
// yes. A negative number never drains and leaves drainChecks at 0. The steps refer to counts,
// which must outlive them.
StopSteps stepsFor(Counts& counts, int drainedAfterChecks) {
  return StopSteps{[&counts] { ++counts.begun; },
                   [&counts, drainedAfterChecks] {
                     return drainedAfterChecks >= 0 && ++counts.drainChecks > drainedAfterChecks;
                   },
                   [&counts] { ++counts.graceOver; }};
}

TEST(StopTest, BeginsAtTheSignalAndEndsWithZeroOnceDrained) {
  FakeSignals signals;
  Counts counts;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts.begun, 0) << "the stop began before any signal";
    signals.send(SIGTERM);
  });
  EXPECT_EQ(awaitStop(signals.read.get(), 10s, stepsFor(counts, 3)), 0);
  later.join();
  EXPECT_EQ(counts.begun, 1);
  EXPECT_EQ(counts.drainChecks, 4);
  EXPECT_EQ(counts.graceOver, 0);
}

TEST(StopTest, ASecondSignalEndsTheDrainWith128PlusItsNumber) {
  for (int second : {SIGTERM, SIGINT, SIGHUP}) {
    FakeSignals signals;
    Counts counts;
    // Both records are in the pipe before the call: the first begins the stop, the second is found
    // by the drain's first wait, giving 143, 130 and 129 in turn.
    signals.send(SIGINT);
    signals.send(second);
    EXPECT_EQ(awaitStop(signals.read.get(), 10s, stepsFor(counts, -1)), 128 + second);
    EXPECT_EQ(counts.begun, 1);
  }
}

TEST(StopTest, GraceOverComesOnceAndTheDrainGoesOn) {
  FakeSignals signals;
  Counts counts;
  signals.send(SIGHUP);
  // About 20 checks at 10 ms each: well past a 30 ms grace.
  EXPECT_EQ(awaitStop(signals.read.get(), 30ms, stepsFor(counts, 20)), 0);
  // Many checks follow the end of the grace, yet the step must not be repeated.
  EXPECT_EQ(counts.graceOver, 1);
}

TEST(StopTest, LogLinesCountInTheRightNumber) {
  // Only 1 takes the singular; 0 reads like 2.
  EXPECT_EQ(stoppingMessage(0), "Stopping: 0 connections open");
  EXPECT_EQ(stoppingMessage(1), "Stopping: 1 connection open");
  EXPECT_EQ(stoppingMessage(2), "Stopping: 2 connections open");
  EXPECT_EQ(graceOverMessage(1, 30s), "Stopping: 1 connection still open after 30 s");
  EXPECT_EQ(graceOverMessage(16384, 30s), "Stopping: 16384 connections still open after 30 s");
  EXPECT_EQ(stoppedMessage(0ms), "Stopped after 0 ms");
  EXPECT_EQ(stoppedMessage(1250ms), "Stopped after 1250 ms");
}

}  // namespace
