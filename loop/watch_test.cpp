#include "loop/watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/alarm.h"
#include "loop/task.h"
#include "loop/test_support.h"

namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    close(ours);
    if (peer >= 0) close(peer);
  }
  void closePeer() {
    close(peer);
    // Marks the end as closed for the destructor; closing the number twice could hit a descriptor
    // that has reused it.
    peer = -1;
  }
};

// closesBeforeLink is carried out by linkThenObserve() before the link is made; the others are
// left to actAsPeer() once the loop runs, where staysOpen does nothing.
enum class Peer { staysOpen, closes, shutsWriting, shutsBoth, closesBeforeLink };

struct HangUpCase {
  const char* name;
  Peer peer;
  bool expires;
};

void actAsPeer(SocketPair& pair, Peer peer) {
  if (peer == Peer::closes) pair.closePeer();
  // Our side then sees EPOLLRDHUP and EPOLLIN but no EPOLLHUP, so the linked alarm must not
  // expire; shutting both directions does raise EPOLLHUP.
  if (peer == Peer::shutsWriting) shutdown(pair.peer, SHUT_WR);
  if (peer == Peer::shutsBoth) shutdown(pair.peer, SHUT_RDWR);
}

DetachedTask linkThenObserve(EventLoop& loop, SocketPair& pair, Peer peer, bool& expired) {
  Watch watch(loop, pair.ours);
  Alarm gone(loop);
  if (peer == Peer::closesBeforeLink) pair.closePeer();
  watch.expireOnHangUp(&gone);
  // Lets the loop turn with the link in place before the peer acts; the longer sleep below gives
  // the event time to arrive before the result is read.
  co_await sleepFor(loop, 2ms);
  actAsPeer(pair, peer);
  co_await sleepFor(loop, 20ms);
  expired = gone.expired();
  loop.stop();
}

TEST(Watch, ExpireOnHangUpFiresWhenThePeerIsGoneEntirely) {
  const HangUpCase cases[] = {
      {"peer stays open", Peer::staysOpen, false},
      {"peer closes", Peer::closes, true},
      {"peer shuts down its writing side only", Peer::shutsWriting, false},
      {"peer shuts down both sides", Peer::shutsBoth, true},
      {"peer closed before the link, watch not yet registered", Peer::closesBeforeLink, true},
  };
  for (const auto& c : cases) {
    auto loop = newLoop();
    SocketPair pair;
    // Starts as the opposite of what is expected, so a coroutine that never stored its result
    // fails the case.
    bool expired = !c.expires;
    linkThenObserve(*loop, pair, c.peer, expired);
    loop->run();
    EXPECT_EQ(expired, c.expires) << c.name;
  }
}

DetachedTask hangUpSeenThenLink(EventLoop& loop, SocketPair& pair, bool& expiredAtCall,
                                Wake& waitResult) {
  Watch watch(loop, pair.ours);
  pair.closePeer();
  // EPOLLHUP is sticky, so it stays in seen_ after this wait and the link made below finds it.
  co_await watch.readable();  // the hang-up is seen here
  Alarm gone(loop);
  watch.expireOnHangUp(&gone);
  expiredAtCall = gone.expired();
  SocketPair other;
  Watch silent(loop, other.ours);
  // Nothing is written to this pair and its peer stays open, so only the expired alarm can end the
  // wait, in settleAtOnce() and without suspending.
  waitResult = co_await silent.readable(&gone);
  loop.stop();
}

TEST(Watch, AHangUpSeenBeforeTheLinkExpiresTheTimerAtTheCall) {
  auto loop = newLoop();
  SocketPair pair;
  bool expiredAtCall = false;
  Wake waitResult = Wake::ready;
  hangUpSeenThenLink(*loop, pair, expiredAtCall, waitResult);
  loop->run();
  EXPECT_TRUE(expiredAtCall);
  EXPECT_EQ(waitResult, Wake::timedOut);
}

// A client gone while its work waits on another descriptor: the work's wait
// ends with timedOut as soon as the hang-up arrives.
DetachedTask workUntilAbandoned(EventLoop& loop, int clientFd, int workFd, Wake& result,
                                std::chrono::milliseconds& took) {
  Watch client(loop, clientFd);
  Alarm abandon(loop);
  client.expireOnHangUp(&abandon);
  Watch work(loop, workFd);
  auto start = EventLoop::Clock::now();
  // No coroutine waits on the client's watch; its hang-up reaches this wait only through the alarm
  // that both share.
  result = co_await work.readable(&abandon);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(EventLoop::Clock::now() - start);
  loop.stop();
}

DetachedTask closeAfter(EventLoop& loop, SocketPair& pair, std::chrono::milliseconds delay) {
  co_await sleepFor(loop, delay);
  pair.closePeer();
}

TEST(Watch, AHangUpEndsAWaitOnAnotherDescriptorWithTheLinkedTimer) {
  auto loop = newLoop();
  SocketPair client, work;
  Wake result = Wake::ready;
  std::chrono::milliseconds took{};
  workUntilAbandoned(*loop, client.ours, work.ours, result, took);
  closeAfter(*loop, client, 5ms);
  loop->run();
  EXPECT_EQ(result, Wake::timedOut);
  // The hang-up is due after about 5 ms; the wide limit leaves room for a slow machine.
  EXPECT_LT(took, 1000ms) << "took " << took.count() << " ms";
}

DetachedTask observeLater(EventLoop& loop, const Alarm& alarm, bool& expired) {
  co_await sleepFor(loop, 10ms);
  expired = alarm.expired();
  loop.stop();
}

TEST(Watch, UnlinkingAndEitherSideGoingFirstLeaveNoLink) {
  auto loop = newLoop();
  SocketPair pair;
  Alarm kept(*loop);
  {
    Watch watch(*loop, pair.ours);
    watch.expireOnHangUp(&kept);
    watch.expireOnHangUp(nullptr);
    auto early = std::make_unique<Alarm>(*loop);
    watch.expireOnHangUp(early.get());
    early.reset();  // the alarm goes first
    // Had the destroyed alarm left its pointer in the watch, this call would write through it
    // while dropping the earlier link.
    watch.expireOnHangUp(&kept);
  }  // the watch goes first
  Watch later(*loop, pair.ours);
  // Had the destroyed watch left its pointer in the alarm, this call would reach into it to unlink
  // it.
  later.expireOnHangUp(&kept);
  later.expireOnHangUp(nullptr);
  // The later watch is still registered and receives this hang-up, but it no longer has an alarm
  // to expire.
  pair.closePeer();
  bool expired = true;
  observeLater(*loop, kept, expired);
  loop->run();
  EXPECT_FALSE(expired);
}

// The events some epoll instance of this process has registered for `fd`, as
// the kernel reports them; 0 when none has it.
uint32_t registeredEvents(int fd) {
  DIR* dir = opendir("/proc/self/fdinfo");
  uint32_t events = 0;
  while (dirent* entry = readdir(dir)) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    // An epoll descriptor lists each of its targets on a "tfd:" line, with the event mask in
    // hexadecimal; other lines fail the match and are skipped. If several lines name the
    // descriptor, the last one read counts.
    for (std::string line; std::getline(info, line);) {
      unsigned target = 0, mask = 0;
      if (std::sscanf(line.c_str(), "tfd: %u events: %x", &target, &mask) == 2 &&
          static_cast<int>(target) == fd) {
        events = mask;
      }
    }
  }
  closedir(dir);
  return events;
}

// The last of the two tasks to end stops the loop.
void endOneOf(EventLoop& loop, int& running) {
  if (--running == 0) loop.stop();
}

DetachedTask writeThenClose(EventLoop& loop, TestPipe& pipe, std::chrono::milliseconds closeAfter,
                            int& running) {
  // Gives the other coroutine time to register its ended() wait, which asks epoll for no EPOLLIN.
  co_await sleepFor(loop, 5ms);
  // So the bytes do not even wake the loop.
  EXPECT_EQ(registeredEvents(pipe.reading) & EPOLLIN, 0u);
  EXPECT_EQ(write(pipe.writing, "abc", 3), 3);
  co_await sleepFor(loop, closeAfter);
  pipe.closeWriting();
  endOneOf(loop, running);
}

struct EndedOutcome {
  Wake ended = Wake::failed;
  bool writerGoneAtWake = false;
  Wake readableAfter = Wake::failed;
  std::string bytes;
};

DetachedTask awaitEndThenRead(EventLoop& loop, TestPipe& pipe, std::chrono::milliseconds patience,
                              EndedOutcome& out, int& running) {
  Watch watch(loop, pipe.reading);
  Alarm deadline(loop);
  deadline.expireAfter(patience);
  out.ended = co_await watch.ended(&deadline);
  out.writerGoneAtWake = pipe.writing < 0;
  Alarm limit(loop);
  limit.expireAfter(2s);
  // If the writer has gone, the sticky hang-up settles this wait at once. After a timeout it is
  // the widened registration that helps: EPOLL_CTL_MOD makes epoll check the descriptor again, so
  // bytes written earlier are reported despite edge triggering.
  out.readableAfter = co_await watch.readable(&limit);
  char buf[16];
  const ssize_t n = read(pipe.reading, buf, sizeof buf);
  if (n > 0) out.bytes.assign(buf, static_cast<size_t>(n));
  endOneOf(loop, running);
}

// Bytes written before the end wake no ended() wait; the end does. A
// readable() wait afterwards, or after the deadline, sees the bytes at once.
TEST(Watch, AnEndedWaitSleepsThroughBytesUntilTheEnd) {
  struct Case {
    const char* label;
    std::chrono::milliseconds closeAfter, patience;
    Wake ended;
    bool writerGone;
  };
  // The write comes at about 5 ms and the close follows it: at 35 ms in the first case, far ahead
  // of the 5 s deadline, and at 65 ms in the second, after the 40 ms deadline.
  const Case cases[] = {
      {"the writer ends first", 30ms, 5s, Wake::ready, true},
      {"the deadline comes first", 60ms, 40ms, Wake::timedOut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto loop = newLoop();
    TestPipe pipe;
    EndedOutcome out;
    // Set before either coroutine is called, as each counts it down at its end; the loop stops
    // when it reaches 0.
    int running = 2;
    writeThenClose(*loop, pipe, c.closeAfter, running);
    awaitEndThenRead(*loop, pipe, c.patience, out, running);
    loop->run();
    EXPECT_EQ(out.ended, c.ended);
    EXPECT_EQ(out.writerGoneAtWake, c.writerGone);
    EXPECT_EQ(out.readableAfter, Wake::ready);
    EXPECT_EQ(out.bytes, "abc");
  }
}

// Two loops on threads of their own share a listening socket, as the
// service's loops do; the kernel wakes the first one waiting in its queue.
struct SharedListener {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  socklen_t length = 0;
  SharedListener() {
    address.sun_family = AF_UNIX;
    // An abstract address: nothing on disk, unique to this process.
    const std::string name = "watch-test-" + std::to_string(getpid());
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 16), 0);
  }
  ~SharedListener() { close(fd); }
  int connect() const {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), length), 0);
    return client;
  }
};

struct Takers {
  std::mutex lock;
  std::vector<int> byLoop;  // the loop that took each connection, in order
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
};

// Takes what is pending, then waits again; it ends once told to stop and
// woken by one more connection.
DetachedTask takeConnections(EventLoop& loop, int index, int listener, bool requeue,
                             Takers& takers) {
  Watch watch(loop, listener, /*exclusive=*/true);
  for (;;) {
    for (int conn; (conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(conn);
      const std::lock_guard<std::mutex> guard(takers.lock);
      takers.byLoop.push_back(index);
    }
    if (takers.stopping) break;
    if (requeue) watch.requeue();
    co_await watch.readable();
  }
  loop.stop();
}

// Polls `done` every millisecond for at most 10 s; whether it held.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the thread sleeps (in its loop's wait, as nothing else here blocks).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = all.rfind(')');
  return end != std::string::npos && end + 2 < all.size() && all[end + 2] == 'S';
}

// Connections one at a time, each once both loops are asleep: without a
// requeue the loop first in the listener's queue takes every one; with it,
// the loop that took one goes behind the other, and they alternate.
TEST(Watch, ARequeuedExclusiveWatchLetsTheOtherLoopTakeTheNextConnection) {
  for (bool requeue : {false, true}) {
    SCOPED_TRACE(requeue ? "requeued after each" : "left in place");
    SharedListener listener;
    Takers takers;
    std::atomic<pid_t> tids[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      ++takers.running;
      threads.emplace_back([&, i] {
        auto loop = newLoop();
        tids[i] = gettid();
        takeConnections(*loop, i, listener.fd, requeue, takers);
        EXPECT_FALSE(loop->run());
        --takers.running;
      });
    }
    constexpr size_t kConnections = 6;
    for (size_t n = 0; n < kConnections; ++n) {
      // Both asleep before each connection, so that the queue's order alone decides.
      ASSERT_TRUE(eventually([&] {
        const std::lock_guard<std::mutex> guard(takers.lock);
        return takers.byLoop.size() == n && tids[0] != 0 && tids[1] != 0 && sleeping(tids[0]) &&
               sleeping(tids[1]);
      })) << "connection "
          << n;
      close(listener.connect());
    }
    // The last one taken before the stop's connections come, which may wake the other loop.
    EXPECT_TRUE(eventually([&] {
      const std::lock_guard<std::mutex> guard(takers.lock);
      return takers.byLoop.size() == kConnections;
    }));
    takers.stopping = true;
    EXPECT_TRUE(eventually([&] {
      if (takers.running == 0) return true;
      close(listener.connect());  // wakes a loop, which then stops
      return false;
    }));
    ASSERT_EQ(takers.running, 0) << "a loop did not stop";
    for (std::thread& thread : threads) thread.join();
    ASSERT_GE(takers.byLoop.size(), kConnections);
    size_t changes = 0;
    for (size_t n = 1; n < kConnections; ++n) changes += takers.byLoop[n] != takers.byLoop[n - 1];
    std::string order;
    for (int index : takers.byLoop) order += static_cast<char>('a' + index);
    EXPECT_EQ(changes, requeue ? kConnections - 1 : 0u) << "taken by " << order;
  }
}

}  // namespace
