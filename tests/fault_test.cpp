// Hostile and broken clients and children: after each, the service still answers, holds no more
// descriptors than before and has no child left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kNothing = R"({"action":"nothing"})";
constexpr std::string_view kFailureStart = "{\"success\":false,\"data\":null,\"error\":\"";
constexpr size_t kMiB = 1024 * 1024;
// 16 MiB of passwd lines, every one of them selected.
const std::string kBigGetent = "yes 'u:x:1000:1000::/:/bin/sh' | head -c 16777216";

bool isFailureWithText(const std::string& reply) {
  return reply.rfind(kFailureStart, 0) == 0 && reply.size() > kFailureStart.size() + 3 &&
         reply.substr(reply.size() - 3) == "\"}\n";
}

class Faults : public ::testing::Test {
 protected:
  void start(const std::string& smbstatus, const std::string& getent = "exit 0") {
    svc_ = startWithFixtures(dir_, smbstatus, getent);
    ASSERT_TRUE(svc_);
    path_ = svc_->socketPath();
    ASSERT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);
    baselineFds_ = settledFdCount(svc_->pid());
    idleRssKb_ = statusKb(svc_->pid(), "VmRSS");
  }

  // Still answering, no descriptor kept, no child left behind (zombies included).
  void expectRecovered() {
    ASSERT_TRUE(svc_->running()) << svc_->logText();
    EXPECT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);
    int fds = waitForFdCount(svc_->pid(), baselineFds_);
    EXPECT_EQ(fds, baselineFds_);
    EXPECT_TRUE(waitUntil(patience(5s), [&] { return childrenOf(svc_->pid()).empty(); }));
    std::printf("descriptors before %d, after %d\n", baselineFds_, fds);
    RecordProperty("fds_before", baselineFds_);
    RecordProperty("fds_after", fds);
  }

  FixtureDir dir_;
  std::unique_ptr<Service> svc_;
  std::string path_;
  int baselineFds_ = 0;
  long idleRssKb_ = 0;
};

long softFileLimit(pid_t pid) {
  rlimit lim{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return -1;
  return static_cast<long>(lim.rlim_cur);
}

TEST_F(Faults, OneUserHoldingItsCapDoesNotLockOthersOut) {
  E2E_SKIP_UNLESS_ROOT("connecting as two other user ids");
  ASSERT_NO_FATAL_FAILURE(start("exit 0"));
  constexpr size_t kCap = 1024;
  if (softFileLimit(svc_->pid()) < static_cast<long>(kCap) + baselineFds_ + 64)
    GTEST_SKIP() << "the descriptor limit is too low to reach the per-user cap";

  std::vector<Fd> held = connectAs(4242, path_, kCap);
  ASSERT_EQ(held.size(), kCap);
  ASSERT_EQ(waitForFdCount(svc_->pid(), baselineFds_ + static_cast<int>(kCap)),
            baselineFds_ + static_cast<int>(kCap));

  EXPECT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);  // root
  std::vector<Fd> other = connectAs(4243, path_, 1);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_TRUE(sendAll(other[0].get(), kNothing));
  EXPECT_EQ(readToEnd(other[0].get()), kUnknownActionReply);

  // One over the cap: the failure reply at once, then the close.
  std::vector<Fd> over = connectAs(4242, path_, 1);
  ASSERT_EQ(over.size(), 1u);
  std::optional<std::string> refused = readToEnd(over[0].get());
  ASSERT_TRUE(refused) << "no reply to the connection over the cap";
  EXPECT_TRUE(isFailureWithText(*refused)) << *refused;
  std::printf("connections held by one user: %zu; over the cap: %s", held.size(), refused->c_str());
  RecordProperty("connections_held", static_cast<int>(held.size()));

  // The held ones are still served, and their slots come back when they close.
  ASSERT_TRUE(sendAll(held[0].get(), kNothing));
  EXPECT_EQ(readToEnd(held[0].get()), kUnknownActionReply);
  held.clear();
  EXPECT_EQ(waitForFdCount(svc_->pid(), baselineFds_), baselineFds_);
  std::vector<Fd> again = connectAs(4242, path_, 1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(sendAll(again[0].get(), kNothing));
  EXPECT_EQ(readToEnd(again[0].get()), kUnknownActionReply);
  again.clear();
  expectRecovered();
}

struct StreamOutcome {
  size_t sent = 0;
  std::string reply;
  bool ended = false;
};

// Sends prefix, then `total` bytes of `filler` repeated, then suffix, reading all the while, and
// reads on to the end of the stream.
StreamOutcome stream(const std::string& path, std::string_view prefix, std::string_view filler,
                     size_t total, std::string_view suffix) {
  StreamOutcome out;
  Fd fd = connectTo(path);
  if (!fd.valid()) return out;
  fcntl(fd.get(), F_SETFL, O_NONBLOCK);
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += filler;
  std::string pending(prefix);
  size_t fillerLeft = total;
  bool suffixQueued = false, writing = true;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (writing && pending.empty()) {
      if (fillerLeft > 0) {
        size_t n = std::min(fillerLeft, chunk.size());
        pending.assign(chunk, 0, n);
        fillerLeft -= n;
      } else if (!suffixQueued) {
        pending = suffix;
        suffixQueued = true;
      } else {
        shutdown(fd.get(), SHUT_WR);
        writing = false;
      }
    }
    pollfd pfd{fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, 1000) <= 0) continue;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        out.reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.ended = true;
        return out;
      }
    }
    if (writing && (pfd.revents & POLLOUT) && !pending.empty()) {
      ssize_t n = send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<size_t>(n);
        pending.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the service closed: read what it said
      }
    }
  }
  return out;
}

TEST_F(Faults, EndlessRequestIsCutOffWithBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(start("exit 0"));
  struct Pattern {
    const char* name;
    std::string prefix, filler;
  };
  const std::vector<Pattern> patterns = {
      {"one long text", R"({"action":"create_user","params":{"username":")", "a"},
      {"a long array", R"({"action":"x","params":{"k":[)", "1,"},
      {"many members", R"({"params":{)", R"("k":true,)"},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    StreamOutcome out = stream(path_, p.prefix, p.filler, 100 * kMiB, "");
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(isFailureWithText(out.reply)) << out.reply.substr(0, 200);
    EXPECT_LT(out.sent, 100 * kMiB) << "the service read the whole 100 MiB";
    std::printf("%s: cut off after %zu bytes sent; reply %s", p.name, out.sent, out.reply.c_str());
  }
  // Leading whitespace: whatever the reply, memory must not grow with it.
  StreamOutcome blank = stream(path_, "", " ", 100 * kMiB, kNothing);
  EXPECT_TRUE(blank.ended);
  EXPECT_EQ(blank.reply.rfind("{\"success\":false,\"data\":null", 0), 0u) << blank.reply;

  long peakKb = statusKb(svc_->pid(), "VmHWM");
  EXPECT_GT(peakKb, 0);
  if (!serviceSlowed()) {
    EXPECT_LT(peakKb, 64 * 1024) << "peak RSS " << peakKb << " kB";
  }
  std::this_thread::sleep_for(500ms);
  long afterKb = statusKb(svc_->pid(), "VmRSS");
  std::printf("RSS idle %ld kB, peak %ld kB, after the clients left %ld kB\n", idleRssKb_, peakKb,
              afterKb);
  RecordProperty("peak_rss_kb", static_cast<int>(peakKb));
  RecordProperty("rss_after_kb", static_cast<int>(afterKb));
  expectRecovered();
}

const std::string kAcceptErrorMessage =
    "Accept error: accept unix /var/run/usermgmt.sock: accept4: too many open files";

size_t countAcceptErrors(const std::vector<std::string>& lines) {
  size_t count = 0;
  for (const std::string& line : lines) count += logMessage(line) == kAcceptErrorMessage;
  return count;
}

TEST_F(Faults, DescriptorExhaustionBacksOffAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(start("exit 0"));
  const pid_t pid = svc_->pid();
  // Room for a few connections only; the soft and the hard limit both, since the service
  // raises its soft limit itself. (It stays low: raising a hard limit needs CAP_SYS_RESOURCE.)
  const int limit = leaveSpareDescriptors(pid, 4);
  ASSERT_GT(limit, 0);

  std::vector<Fd> holders;
  for (int i = 0; i < 40; ++i) holders.push_back(connectTo(path_));
  ASSERT_EQ(waitForFdCount(pid, limit), limit);
  std::vector<Fd> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(connectTo(path_));
    ASSERT_TRUE(sendAll(waiting.back().get(), kNothing));
  }
  ASSERT_TRUE(svc_->waitForLog([](const auto& lines) { return countAcceptErrors(lines) > 0; }, 10s))
      << svc_->logText();

  // Past the first doublings every loop retries about once a second; a loop without a pause
  // would write thousands of lines in the same time.
  std::this_thread::sleep_for(1500ms);
  size_t before = countAcceptErrors(svc_->logLines());
  std::this_thread::sleep_for(2s);
  size_t inWindow = countAcceptErrors(svc_->logLines()) - before;
  int threads = threadCount(pid);
  std::printf("accept errors in 2 s of exhaustion: %zu (%d threads)\n", inWindow, threads);
  RecordProperty("accept_errors_in_2s", static_cast<int>(inWindow));
  EXPECT_LE(inWindow, static_cast<size_t>(10 * std::max(threads, 1)));
  for (const std::string& line : svc_->logLines()) {
    std::optional<std::string> message = logMessage(line);
    ASSERT_TRUE(message) << line;
    if (*message != "Listening on /var/run/usermgmt.sock") {
      EXPECT_EQ(*message, kAcceptErrorMessage);
    }
  }

  // Recovery: once descriptors are free again, the waiting clients are served by themselves.
  holders.clear();
  for (Fd& fd : waiting) EXPECT_EQ(readToEnd(fd.get(), 20s), kUnknownActionReply);
  waiting.clear();
  // The dead holders still queued are accepted after the cause is gone, and a line logged
  // before the last reply may reach the log after it: what counts is that the errors stop
  // within a few retries, each at most a second apart.
  bool quiet = false;
  for (int round = 0; round < 8 && !quiet; ++round) {
    size_t logged = countAcceptErrors(svc_->logLines());
    std::this_thread::sleep_for(1500ms);
    quiet = countAcceptErrors(svc_->logLines()) == logged;
  }
  EXPECT_TRUE(quiet) << "accept errors go on after the cause is gone";
  expectRecovered();
}

TEST_F(Faults, PeerGoneMidRequest) {
  ASSERT_NO_FATAL_FAILURE(start("exit 0"));
  const std::vector<std::string> partial = {
      R"({"action":"get_)",
      R"({"action":"get_users")",
      R"({"action":"create_user","params":{"username":")" + std::string(kMiB, 'a'),
  };
  for (const std::string& bytes : partial) {
    for (int i = 0; i < 10; ++i) {
      Fd fd = connectTo(path_);
      ASSERT_TRUE(fd.valid());
      sendAll(fd.get(), bytes);
    }  // closed here, mid-request
  }
  expectRecovered();
}

// The reply is written to a peer that has gone: the write fails (no broken-pipe death).
TEST_F(Faults, PeerGoneBeforeTheReply) {
  ASSERT_NO_FATAL_FAILURE(start("sleep 0.3; printf done", kBigGetent));
  for (int i = 0; i < 10; ++i) {
    Fd slow = connectTo(path_);
    ASSERT_TRUE(sendAll(slow.get(), R"({"action":"get_samba_status"})"));
    Fd big = connectTo(path_);
    ASSERT_TRUE(sendAll(big.get(), R"({"action":"get_users"})"));
  }
  std::this_thread::sleep_for(1s);  // replies meet closed peers
  expectRecovered();
}

struct KillCase {
  const char* name;
  std::string script;
  int externalSignal;  // 0: the child ends itself
  std::string error;
};

TEST(FaultsChild, ChildKilledBySignal) {
  const std::vector<KillCase> cases = {
      {"kills itself", "printf partial; kill -KILL $$", 0, "signal: killed"},
      {"killed from outside", "exec sleep 30", SIGKILL, "signal: killed"},
      {"terminated from outside", "exec sleep 30", SIGTERM, "signal: terminated"},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "sleep"});
    dir.script("smbstatus", c.script);
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path()};
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);
    ASSERT_EQ(roundTrip(svc->socketPath(), kNothing), kUnknownActionReply);
    int baseline = settledFdCount(svc->pid());

    Fd fd = connectTo(svc->socketPath());
    ASSERT_TRUE(sendAll(fd.get(), R"({"action":"get_samba_status"})"));
    if (c.externalSignal) {
      std::vector<std::pair<pid_t, char>> children;
      waitUntil(patience(5s), [&] { return !(children = childrenOf(svc->pid())).empty(); });
      ASSERT_EQ(children.size(), 1u);
      kill(children[0].first, c.externalSignal);
    }
    EXPECT_EQ(readToEnd(fd.get()), failureReply(c.error));
    EXPECT_EQ(roundTrip(svc->socketPath(), kNothing), kUnknownActionReply);
    EXPECT_EQ(waitForFdCount(svc->pid(), baseline), baseline);
    EXPECT_TRUE(childrenOf(svc->pid()).empty());
  }
}

// A peer that never reads a 16 MiB reply holds only its own connection.
TEST_F(Faults, UnreadLargeReplyTiesUpOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(start("sleep 0.2; printf done", kBigGetent));
  std::vector<Fd> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(connectTo(path_));
    ASSERT_TRUE(sendAll(stuck.back().get(), R"({"action":"get_users"})"));
  }
  ASSERT_TRUE(waitUntil(patience(5s), [&] { return !childrenOf(svc_->pid()).empty(); }))
      << "the runs have not started";

  CrowdResult crowd = askAtOnce(path_, kNothing, 100);
  for (const std::string& reply : crowd.replies) EXPECT_EQ(reply, kUnknownActionReply);
  CrowdResult status = askAtOnce(path_, R"({"action":"get_samba_status"})", 10);
  for (const std::string& reply : status.replies) EXPECT_EQ(reply, successReply("done"));
  long rssKb = statusKb(svc_->pid(), "VmRSS");
  std::printf("RSS with 3 unread 16 MiB replies: %ld kB (idle %ld kB)\n", rssKb, idleRssKb_);
  RecordProperty("rss_unread_replies_kb", static_cast<int>(rssKb));

  // The first one reads its reply after all; the others go away unread.
  std::optional<std::string> reply = readToEnd(stuck[0].get(), 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("{\"success\":true,\"data\":\"u:x:1000:1000::/:/bin/sh\\n", 0), 0u);
  EXPECT_GT(reply->size(), 16 * kMiB);
  EXPECT_EQ(reply->substr(reply->size() - 3), "\"}\n");
  stuck.clear();
  expectRecovered();
}

// An allocation that fails (here an output larger than the address space left) costs only the
// connection it belongs to: it is answered "out of memory" and the service serves on.
TEST_F(Faults, FailedAllocationCostsOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(start("exit 0", "yes 'u:x:1000:1000::/:/bin/sh' | head -c 209715200"));
  if (underSanitizers()) GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
  if (underEmulation())
    GTEST_SKIP() << "an address space limit bounds the emulator's own, not the service's";
  const pid_t pid = svc_->pid();
  long sizeKb = statusKb(pid, "VmSize");
  ASSERT_GT(sizeKb, 0);
  const rlim_t limit = static_cast<rlim_t>(sizeKb) * 1024 + 128 * kMiB;
  rlimit lim{limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &lim, nullptr), 0);

  for (int i = 0; i < 3; ++i) {
    std::string reply = roundTrip(path_, R"({"action":"get_users"})", Ending::shutdownWrite, 60s);
    EXPECT_EQ(reply, failureReply("out of memory"));
    std::printf("200 MB output under an address-space limit of %lu MiB: %s",
                static_cast<unsigned long>(limit / kMiB), reply.c_str());
    ASSERT_TRUE(svc_->running()) << svc_->logText();
    EXPECT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);
  }
  EXPECT_EQ(waitForFdCount(pid, baselineFds_), baselineFds_);
}

// Over a minute, most of it waiting: it runs in parallel with the other tests.
TEST_F(Faults, RequestsMustArriveWithinTheTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(start("sleep 65; printf done"));
  Fd silent = connectTo(path_);
  Fd half = connectTo(path_);
  ASSERT_TRUE(sendAll(half.get(), R"({"action":"get_)"));
  Fd longRun = connectTo(path_);
  ASSERT_TRUE(sendAll(longRun.get(), R"({"action":"get_samba_status"})"));

  EXPECT_FALSE(readableWithin(silent.get(), 40s)) << "cut off long before the limit";
  for (Fd* fd : {&silent, &half}) {
    std::optional<std::string> reply = readToEnd(fd->get(), 40s);
    ASSERT_TRUE(reply) << "no reply by 80 s after the accept";
    EXPECT_TRUE(isFailureWithText(*reply)) << *reply;
  }
  // A host program that runs longer than the limit is not cut off by it.
  EXPECT_EQ(readToEnd(longRun.get(), 30s), successReply("done"));
  expectRecovered();
}

}  // namespace
}  // namespace e2e
