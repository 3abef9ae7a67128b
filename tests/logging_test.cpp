// The log never costs the service its clients: standard error that nobody reads, a reader that
// has gone, and a start with SIGCHLD ignored (a disposition that survives exec).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kNothing = R"({"action":"nothing"})";

ServiceOptions withPrograms(FixtureDir& dir) {
  dir.linkHost({"rm", "chmod"});
  dir.script("smbstatus", "printf 'shares'");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return opts;
}

// Whatever is in the pipe now, read until it stays empty for `quiet`.
std::string drain(int fd, milliseconds quiet) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) return got;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Standard error full from the start, then an accept-error burst on every loop: the loops never
// wait for the log, so the clients queued meanwhile are answered once descriptors are free.
TEST(Logging, StandardErrorNobodyReadsHoldsNoLoop) {
  FixtureDir dir;
  ServiceOptions opts = withPrograms(dir);
  opts.stderrMode = StderrMode::full;
  auto svc = Service::spawn(opts);
  ASSERT_TRUE(svc);
  const std::string path = svc->socketPath();
  ASSERT_TRUE(waitServing(path)) << "not serving with its log blocked";

  const pid_t pid = svc->pid();
  const int limit = leaveSpareDescriptors(pid, 4);
  ASSERT_GT(limit, 0);
  std::vector<Fd> holders;
  for (int i = 0; i < 40; ++i) holders.push_back(connectTo(path));
  ASSERT_EQ(waitForFdCount(pid, limit), limit);
  std::vector<Fd> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(connectTo(path));
    ASSERT_TRUE(sendAll(waiting.back().get(), kNothing));
  }
  std::this_thread::sleep_for(2s);  // every loop logs an accept error about ten times meanwhile

  holders.clear();
  size_t answered = 0;
  for (Fd& fd : waiting) answered += readToEnd(fd.get(), 20s) == kUnknownActionReply;
  EXPECT_EQ(answered, waiting.size());
  EXPECT_EQ(roundTrip(path, kNothing), kUnknownActionReply);
  EXPECT_TRUE(svc->running());

  // Reading the pipe at last lets the writer go on: the lines queued meanwhile arrive whole.
  // (Drops past the queue's bound are counted in service/log_queue_test: a burst this short
  // stays well inside it.)
  std::string log = drain(svc->unreadStderr(), 1s);
  log.erase(0, log.find_first_not_of('j'));
  size_t listening = 0, acceptErrors = 0, other = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << log.substr(start);
    std::optional<std::string> message = logMessage(log.substr(start, end + 1 - start));
    if (message == "Listening on /var/run/usermgmt.sock") {
      ++listening;
    } else if (message && message->rfind("Accept error: ", 0) == 0) {
      ++acceptErrors;
    } else {
      ++other;
    }
    start = end + 1;
  }
  EXPECT_EQ(listening, 1u) << log;
  EXPECT_GT(acceptErrors, 0u) << log;
  EXPECT_EQ(other, 0u) << log;
  std::printf("clients answered %zu of %zu; accept-error lines queued meanwhile %zu\n", answered,
              waiting.size(), acceptErrors);
  RecordProperty("accept_error_lines", static_cast<int>(acceptErrors));
}

// With the log pipe's reader gone, the first line (the "Listening" one) fails with EPIPE instead
// of ending the service by SIGPIPE.
TEST(Logging, LogReaderGoneIsSurvived) {
  FixtureDir dir;
  ServiceOptions opts = withPrograms(dir);
  opts.stderrMode = StderrMode::readerGone;
  auto svc = Service::spawn(opts);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(waitServing(svc->socketPath())) << "exit " << svc->waitExit(0ms).value_or(-1);
  EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"get_samba_status"})"),
            successReply("shares"));
  EXPECT_TRUE(svc->running());
}

// SIGCHLD ignored at exec would have the kernel reap every child unseen.
TEST(Logging, StartedWithSigchldIgnoredStartsAndServes) {
  FixtureDir dir;
  ServiceOptions opts = withPrograms(dir);
  opts.ignoredSignals = {SIGCHLD};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"get_samba_status"})"),
            successReply("shares"));
  dir.script("smbstatus", "exit 3");
  EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"get_samba_status"})"),
            failureReply("exit status 3"));
}

}  // namespace
}  // namespace e2e
