#include "loop/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "loop/task.h"
#include "loop/timer.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> newLoop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.err.text;
  return std::move(loop.value);
}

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
    peer = -1;
  }
};

enum class Peer { staysOpen, closes, shutsWriting, shutsBoth, closesBeforeLink };

struct HangUpCase {
  const char* name;
  Peer peer;
  bool expires;
};

void actAsPeer(SocketPair& pair, Peer peer) {
  if (peer == Peer::closes) pair.closePeer();
  if (peer == Peer::shutsWriting) shutdown(pair.peer, SHUT_WR);
  if (peer == Peer::shutsBoth) shutdown(pair.peer, SHUT_RDWR);
}

DetachedTask linkThenObserve(EventLoop& loop, SocketPair& pair, Peer peer, bool& expired) {
  Watch watch(loop, pair.ours);
  Timer gone(loop);
  if (peer == Peer::closesBeforeLink) pair.closePeer();
  watch.expireOnHangUp(&gone);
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
  co_await watch.readable();  // the hang-up is seen here
  Timer gone(loop);
  watch.expireOnHangUp(&gone);
  expiredAtCall = gone.expired();
  SocketPair other;
  Watch silent(loop, other.ours);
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
  Timer abandon(loop);
  client.expireOnHangUp(&abandon);
  Watch work(loop, workFd);
  auto start = EventLoop::Clock::now();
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
  EXPECT_LT(took, 1000ms) << "took " << took.count() << " ms";
}

DetachedTask observeLater(EventLoop& loop, const Timer& timer, bool& expired) {
  co_await sleepFor(loop, 10ms);
  expired = timer.expired();
  loop.stop();
}

TEST(Watch, UnlinkingAndEitherSideGoingFirstLeaveNoLink) {
  auto loop = newLoop();
  SocketPair pair;
  Timer kept(*loop);
  {
    Watch watch(*loop, pair.ours);
    watch.expireOnHangUp(&kept);
    watch.expireOnHangUp(nullptr);
    auto early = std::make_unique<Timer>(*loop);
    watch.expireOnHangUp(early.get());
    early.reset();  // the timer goes first
    watch.expireOnHangUp(&kept);
  }  // the watch goes first
  Watch later(*loop, pair.ours);
  later.expireOnHangUp(&kept);
  later.expireOnHangUp(nullptr);
  pair.closePeer();
  bool expired = true;
  observeLater(*loop, kept, expired);
  loop->run();
  EXPECT_FALSE(expired);
}

}  // namespace
