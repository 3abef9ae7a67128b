// Host-program runs under hostile clients: runs at once are bounded per user id and in all, a
// client that goes takes its run with it, and other users are answered meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNothing = R"({"action":"nothing"})";
constexpr std::string_view kSamba = R"({"action":"get_samba_status"})";
constexpr std::string_view kCreate =
    R"({"action":"create_user","params":{"username":"u","password":"p","is_admin":false}})";
constexpr size_t kRunsPerUser = 8;
// Requests for one program share its runs, at most this many at once whoever asks.
constexpr size_t kRunsOfOneProgram = 8;

// Every process below `pid`, at any depth, zombies left out.
size_t liveDescendants(pid_t pid) {
  size_t count = 0;
  for (auto [child, state] : childrenOf(pid)) {
    if (state == 'Z') continue;
    count += 1 + liveDescendants(child);
  }
  return count;
}

milliseconds timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::vector<Fd> sendAs(uid_t uid, const std::string& path, std::string_view request, size_t count) {
  std::vector<Fd> fds = connectAs(uid, path, count);
  for (Fd& fd : fds) EXPECT_TRUE(sendAll(fd.get(), request));
  return fds;
}

class SharedRunBounds : public ::testing::Test {
 protected:
  void start(const std::string& smbstatus, const std::string& getent) {
    svc_ = startWithFixtures(dir_, smbstatus, getent);
    ASSERT_TRUE(svc_);
    path_ = svc_->socketPath();
    ASSERT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);
    baselineFds_ = settledFdCount(svc_->pid());
  }

  // Another user's small requests while an attack runs: each answered, and how long they took.
  // An empty `usersReply` takes any success for get_users, given `usersBound` to arrive.
  void expectOthersServed(uid_t uid, const std::string& usersReply, milliseconds usersBound = 1s) {
    const std::pair<std::string_view, std::string> cases[] = {
        {kNothing, std::string(kUnknownActionReply)},
        {kCreate, "{\"success\":true,\"data\":null}\n"},
        {R"({"action":"get_users"})", usersReply},
    };
    for (const auto& [requestText, expected] : cases) {
      const std::string_view request = requestText;  // clang 14 cannot capture a binding
      std::string reply;
      milliseconds took = timed([&] {
        std::vector<Fd> fd = sendAs(uid, path_, request, 1);
        ASSERT_EQ(fd.size(), 1u);
        reply = readToEnd(fd[0].get(), 5s).value_or("<no reply>");
      });
      std::printf("another user's %.*s answered in %lld ms\n", static_cast<int>(request.size()),
                  request.data(), static_cast<long long>(took.count()));
      if (expected.empty()) {
        EXPECT_EQ(reply.rfind("{\"success\":true,\"data\":\"", 0), 0u) << reply.substr(0, 100);
      } else {
        EXPECT_EQ(reply, expected);
      }
      EXPECT_LT(took, request == kNothing || request == kCreate ? 1s : usersBound) << request;
    }
  }

  void expectRecovered() {
    ASSERT_TRUE(svc_->running()) << svc_->logText();
    EXPECT_EQ(roundTrip(path_, kNothing), kUnknownActionReply);
    EXPECT_EQ(waitForFdCount(svc_->pid(), baselineFds_, 20s), baselineFds_);
    EXPECT_TRUE(waitUntil(patience(20s), [&] { return childrenOf(svc_->pid()).empty(); }))
        << "children left";
  }

  FixtureDir dir_;
  std::unique_ptr<Service> svc_;
  std::string path_;
  int baselineFds_ = 0;
};

const std::string kOneUser = "printf 'ann:x:1000:1000::/home/ann:/bin/sh\\n'";
const std::string kOneUserReply = successReply("ann:x:1000:1000::/home/ann:/bin/sh\\n");

TEST_F(SharedRunBounds, HungProgramsOfTwoUsersStayWithinTheBoundsAndOthersAreServed) {
  E2E_SKIP_UNLESS_ROOT("connecting as other user ids");
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 1000", kOneUser));
  std::vector<Fd> first = sendAs(4001, path_, kSamba, 100);
  std::vector<Fd> second = sendAs(4002, path_, kSamba, 100);
  ASSERT_EQ(first.size() + second.size(), 200u);
  // Each user's 8 would allow 16; their requests share the program's 8 runs.
  EXPECT_TRUE(
      waitUntil(patience(10s), [&] { return liveDescendants(svc_->pid()) >= kRunsOfOneProgram; }));
  std::this_thread::sleep_for(500ms);  // room for any run beyond the bound to show
  size_t atOnce = liveDescendants(svc_->pid());
  std::printf("children at once with 2 users firing 100 requests each: %zu\n", atOnce);
  RecordProperty("children_two_users", static_cast<int>(atOnce));
  EXPECT_EQ(atOnce, kRunsOfOneProgram);

  expectOthersServed(4003, kOneUserReply);
  EXPECT_EQ(liveDescendants(svc_->pid()), kRunsOfOneProgram);

  // The clients give up: their runs are ended and their waiting requests dropped.
  first.clear();
  second.clear();
  expectRecovered();
}

// As the service counts them: 8 per core it may run on, at least 64 and at most 512.
size_t runsInAll() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  size_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return std::clamp<size_t>(8 * cores, 64, 512);
}

TEST_F(SharedRunBounds, HungProgramsOfManyUsersStayWithinTheBoundInAll) {
  E2E_SKIP_UNLESS_ROOT("connecting as other user ids");
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 1000", kOneUser));
  const size_t inAll = runsInAll();
  const size_t users = inAll / kRunsPerUser + 4;  // more than the bound in all can take
  std::vector<Fd> clients;
  for (uid_t uid = 4100; uid < 4100 + users; ++uid) {
    for (Fd& fd : sendAs(uid, path_, kSamba, kRunsPerUser + 2)) clients.push_back(std::move(fd));
  }
  // The bound in all would allow `inAll`; their requests share the program's 8 runs.
  EXPECT_TRUE(
      waitUntil(patience(20s), [&] { return liveDescendants(svc_->pid()) >= kRunsOfOneProgram; }));
  std::this_thread::sleep_for(500ms);
  size_t atOnce = liveDescendants(svc_->pid());
  std::printf("children at once with %zu users firing %zu requests each: %zu (bound in all %zu)\n",
              users, kRunsPerUser + 2, atOnce, inAll);
  RecordProperty("children_many_users", static_cast<int>(atOnce));
  EXPECT_EQ(atOnce, kRunsOfOneProgram);
  // Requests that run no program are not held by the runs.
  EXPECT_EQ(roundTrip(path_, kCreate), "{\"success\":true,\"data\":null}\n");
  clients.clear();
  expectRecovered();
}

TEST_F(SharedRunBounds, ClientThatKeepsRetryingAHungProgramLeavesNothingBehind) {
  E2E_SKIP_UNLESS_ROOT("connecting as other user ids");
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 1000", kOneUser));
  constexpr size_t kTries = 1100;
  for (size_t done = 0; done < kTries; done += 100) {
    std::vector<Fd> tries = sendAs(4004, path_, kSamba, 100);
    ASSERT_EQ(tries.size(), 100u);
    std::this_thread::sleep_for(20ms);
  }  // each batch closed here: the client gave up
  EXPECT_TRUE(waitUntil(patience(10s), [&] { return childrenOf(svc_->pid()).empty(); }));
  int fds = waitForFdCount(svc_->pid(), baselineFds_, 20s);
  std::printf("after %zu abandoned tries: %zu children, %d descriptors (baseline %d)\n", kTries,
              childrenOf(svc_->pid()).size(), fds, baselineFds_);
  RecordProperty("fds_after_retries", fds);
  EXPECT_EQ(fds, baselineFds_);

  // That user is served again.
  std::vector<Fd> again = sendAs(4004, path_, kCreate, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(readToEnd(again[0].get()), "{\"success\":true,\"data\":null}\n");
  std::vector<Fd> users = sendAs(4004, path_, R"({"action":"get_users"})", 1);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(readToEnd(users[0].get()), kOneUserReply);
  expectRecovered();
}

TEST_F(SharedRunBounds, ClientClosingDuringARunEndsTheChildAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 5", kOneUser));
  Fd fd = connectTo(path_);
  ASSERT_TRUE(sendAll(fd.get(), kSamba));
  ASSERT_TRUE(waitUntil(patience(5s), [&] { return !childrenOf(svc_->pid()).empty(); }));
  std::this_thread::sleep_for(300ms);
  fd.reset();
  std::optional<milliseconds> gone = waitUntil(patience(5s), [&] {
    return childrenOf(svc_->pid()).empty() && countOpenFds(svc_->pid()) == baselineFds_;
  });
  ASSERT_TRUE(gone) << "the child or its descriptors outlived its client";
  std::printf(
      "child and descriptors gone %lld ms after the client closed (the run had 4.7 s left)\n",
      static_cast<long long>(gone->count()));
  RecordProperty("child_gone_ms", static_cast<int>(gone->count()));
  EXPECT_LT(*gone, 2s);
  expectRecovered();
}

// Programs that start children at once, each left by its client a random moment after asking
// (within 200 us, 0.2 to 3 ms, or 3 to 30 ms: before, during and after the spawn), from several
// threads while the host is busy: whatever instant the kill comes, nothing the program started
// outlives its run. Requests beyond the user's 8 runs wait, so slots are also granted to clients
// that have gone.
TEST(RunEscapes, EveryDescendantDiesWithItsRunWhateverTheInstantItsClientLeaves) {
  // In every fixture's command lines, and no other program's on the host.
  const std::string marker = "9" + std::to_string(getpid()) + ".5";
  const std::string sleeper = "sleep " + marker;
  struct Case {
    const char* name;
    std::string smbstatus;
    std::string getent;
    std::string_view request;
  };
  const Case cases[] = {
      {"one background child", sleeper + " &", "exit 0", kSamba},
      {"four background children",
       sleeper + " & " + sleeper + " & " + sleeper + " & " + sleeper + " & wait", "exit 0", kSamba},
      {"get_users with a getent that hangs", "exit 0", "exec " + sleeper,
       R"({"action":"get_users"})"},
  };
  constexpr int kTriesPerCase = 1000;
  constexpr int kThreads = 12;
  const BusyHost busy(4);
  int escaped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    auto svc = startWithFixtures(dir, c.smbstatus, c.getent);
    ASSERT_TRUE(svc);
    const std::string path = svc->socketPath();
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t * 7919 + getpid()));
        const std::pair<int, int> offsetsUs[] = {{0, 200}, {200, 3000}, {3000, 30000}};
        for (int i = next++; i < kTriesPerCase; i = next++) {
          const auto [low, high] = offsetsUs[i % 3];
          Fd fd = connectTo(path);
          if (!fd.valid() || !sendAll(fd.get(), c.request)) continue;
          std::this_thread::sleep_for(
              std::chrono::microseconds(std::uniform_int_distribution<int>(low, high)(random)));
        }
      });
    }
    for (std::thread& client : clients) client.join();
    // Under a sanitizer the service takes far longer over the runs still queued.
    EXPECT_TRUE(waitUntil(patience(60s), [&] { return childrenOf(svc->pid()).empty(); }))
        << "children left";
    waitUntil(patience(5s), [&] { return processesMarked(marker).empty(); });
    const std::vector<pid_t> left = processesMarked(marker);
    std::printf("%s: %d tries, %zu processes left outside the service\n", c.name, kTriesPerCase,
                left.size());
    escaped += static_cast<int>(left.size());
    EXPECT_TRUE(svc->running()) << svc->logText();
    for (pid_t pid : left) kill(pid, SIGKILL);
  }
  RecordProperty("escaped_processes", escaped);
  EXPECT_EQ(escaped, 0);
}

// Replies nobody reads: held only up to the user's backlog bound, the user's further runs wait,
// and each is dropped with its connection once its time is up. Over a minute.
TEST_F(SharedRunBounds, UnreadRepliesAreBoundedPerUserAndDroppedInTime) {
  E2E_SKIP_UNLESS_ROOT("connecting as other user ids");
  const std::string tenMegabytes = "yes 'u:x:1000:1000::/:/bin/sh' | head -c 10000000";
  ASSERT_NO_FATAL_FAILURE(start("exit 0", tenMegabytes));
  constexpr size_t kClients = 200;
  const auto sent = Clock::now();
  std::vector<Fd> unread = sendAs(4005, path_, R"({"action":"get_users"})", kClients);
  ASSERT_EQ(unread.size(), kClients);
  std::this_thread::sleep_for(5s);  // every run the bounds allow has ended by now

  expectOthersServed(4006, "", 5s);  // its own 10 MB reply to read
  auto closedByService = [&] {
    size_t closed = 0;
    for (Fd& fd : unread) {
      pollfd pfd{fd.get(), POLLRDHUP, 0};
      closed += poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLRDHUP)) != 0;
    }
    return closed;
  };
  EXPECT_EQ(closedByService(), 0u) << "replies dropped long before their time";
  std::optional<milliseconds> firstDrop =
      waitUntil(patience(90s), [&] { return closedByService() > 0; });
  ASSERT_TRUE(firstDrop) << "no unread reply was dropped";
  auto dropAt = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  size_t dropped = closedByService();
  long peakKb = statusKb(svc_->pid(), "VmHWM");
  std::printf(
      "200 unread 10 MB replies of one user: peak RSS %ld kB; first dropped %lld ms after "
      "the requests (%zu connections closed then)\n",
      peakKb, static_cast<long long>(dropAt.count()), dropped);
  RecordProperty("unread_replies_peak_kb", static_cast<int>(peakKb));
  RecordProperty("unread_reply_dropped_ms", static_cast<int>(dropAt.count()));
  EXPECT_GE(dropAt, 55s);
  if (!serviceSlowed()) {
    EXPECT_LT(peakKb, 1024 * 1024) << "peak RSS " << peakKb << " kB";
  }
  unread.clear();
  expectRecovered();
}

// A client that only shut down its writing side still gets its reply.
TEST_F(SharedRunBounds, HalfClosedClientIsStillAnswered) {
  ASSERT_NO_FATAL_FAILURE(start("sleep 0.3; printf done", kOneUser));
  EXPECT_EQ(roundTrip(path_, kSamba, Ending::shutdownWrite), successReply("done"));
  expectRecovered();
}

}  // namespace
}  // namespace e2e
