/*
 * Exercises the notifier against real datagram sockets and the orderly stop against a pipe that
 * plays the signalfd. The notifier tests bind a manager's socket, pass its name through
 * NOTIFY_SOCKET and read back what arrives. The stop tests feed signal records into FakeSignals,
 * while stepsFor scripts when the drain ends and Counts records how often the steps ran. The log
 * line tests compare whole strings.
 */
#include "service/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace {

// A manager's socket under an abstract name ("@..." in NOTIFY_SOCKET) or a path.
UniqueFd bindDatagram(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Must be the same length rule as in Notifier::send, or the abstract name bound here would
  // differ from the one it sends to.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << name;
  return fd;
}

std::string receive(int fd) {
  // Bounded at 5 s, so a datagram that never comes fails the comparison instead of hanging the
  // test.
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 5000) != 1) return "<nothing>";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<empty>";
}

TEST(NotifierTest, SendsEachStateAsOneDatagramAndLeavesTheEnvironment) {
  const std::string id = std::to_string(getpid());
  // The process id keeps test processes running at the same time from binding the same name.
  for (const std::string& name :
       {"@usermgmt-notify-test-" + id, "/tmp/usermgmt-notify-test-" + id}) {
    SCOPED_TRACE(name);
    UniqueFd manager = bindDatagram(name);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    const Notifier notifier = Notifier::fromEnvironment();
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(notifier.send("READY=1").text, "");
    // Both are sent before either is read: datagrams keep their boundaries, so two sends must give
    // two separate receives, in order.
    EXPECT_EQ(notifier.send("STOPPING=1").text, "");
    EXPECT_EQ(receive(manager.get()), "READY=1");
    EXPECT_EQ(receive(manager.get()), "STOPPING=1");
    if (name[0] == '/') unlink(name.c_str());
  }
}

TEST(NotifierTest, FailuresNameTheSocketAndNothingIsSentWithoutOne) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text, "");

  // Nothing is bound at this path, so the socket opens and it is sendto that fails.
  const std::string missing = "/tmp/usermgmt-notify-test-absent-" + std::to_string(getpid());
  setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text,
            "notify " + missing + ": sendto: no such file or directory");
  setenv("NOTIFY_SOCKET", "vsock:2:1234", 1);
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text,
            "notify vsock:2:1234: not a Unix socket address");
}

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
    // One whole record per write, since nextSignal reads exactly one record's size at a time and
    // takes a short read as no signal.
    EXPECT_EQ(::write(write.get(), &info, sizeof info), static_cast<ssize_t>(sizeof info));
  }
  UniqueFd read, write;
};

struct Counts {
  // Atomic because the test's second thread reads begun while awaitStop may be changing it on the
  // main thread.
  std::atomic<int> begun{0}, graceOver{0}, drainChecks{0};
};

StopSteps stepsFor(Counts& counts, int drainedAfterChecks) {
  return StopSteps{[&counts] { ++counts.begun; },
                   [&counts, drainedAfterChecks] {
                     // With 3, the checks numbered 1 to 3 say no and the fourth says yes. A
                     // negative number never drains, and its checks are not counted.
                     return drainedAfterChecks >= 0 && ++counts.drainChecks > drainedAfterChecks;
                   },
                   [&counts] { ++counts.graceOver; }};
}

TEST(StopTest, BeginsAtTheSignalAndEndsWithZeroOnceDrained) {
  FakeSignals signals;
  Counts counts;
  std::thread later([&] {
    // Gives awaitStop time to be waiting already, so that a begin step run too early would be
    // seen.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts.begun, 0) << "the stop began before any signal";
    signals.send(SIGTERM);
  });
  EXPECT_EQ(awaitStop(signals.read.get(), 10s, 10ms, stepsFor(counts, 3)), 0);
  // Joined before the counters go out of scope, as the thread refers to them.
  later.join();
  EXPECT_EQ(counts.begun, 1);
  EXPECT_EQ(counts.drainChecks, 4);
  EXPECT_EQ(counts.graceOver, 0);
}

TEST(StopTest, ASecondSignalEndsTheDrainWith128PlusItsNumber) {
  for (int second : {SIGTERM, SIGINT, SIGHUP}) {
    FakeSignals signals;
    Counts counts;
    // Both records are in the pipe before the stop starts: the first begins it, the second is
    // found by the first wait of the drain.
    signals.send(SIGINT);
    signals.send(second);
    EXPECT_EQ(awaitStop(signals.read.get(), 10s, 10ms, stepsFor(counts, -1)), 128 + second);
    EXPECT_EQ(counts.begun, 1);
  }
}

TEST(StopTest, GraceOverComesOnceAndTheDrainGoesOn) {
  FakeSignals signals;
  Counts counts;
  signals.send(SIGHUP);
  // About 20 checks at 10 ms each: well past a 30 ms grace.
  EXPECT_EQ(awaitStop(signals.read.get(), 30ms, 10ms, stepsFor(counts, 20)), 0);
  // Some 200 ms of draining pass the grace many checks over, yet the step runs once and the result
  // above is still 0.
  EXPECT_EQ(counts.graceOver, 1);
}

TEST(StopTest, LogLinesCountInTheRightNumber) {
  EXPECT_EQ(stoppingMessage(0), "Stopping: 0 connections open");
  EXPECT_EQ(stoppingMessage(1), "Stopping: 1 connection open");
  EXPECT_EQ(stoppingMessage(2), "Stopping: 2 connections open");
  EXPECT_EQ(graceOverMessage(1, 30s), "Stopping: 1 connection still open after 30 s");
  EXPECT_EQ(graceOverMessage(16384, 30s), "Stopping: 16384 connections still open after 30 s");
  EXPECT_EQ(stoppedMessage(0ms), "Stopped after 0 ms");
  EXPECT_EQ(stoppedMessage(1250ms), "Stopped after 1250 ms");
}

}  // namespace
