#include "loop/alarm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "loop/task.h"
#include "loop/test_support.h"
#include "loop/watch.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

struct Sleeper {
  Clock::time_point earliest;  // before the alarm was armed, plus the delay
  Clock::time_point latest;    // after it was armed, plus the delay
  Clock::time_point woke;
  int order = 0;
};

DetachedTask sleepAndRecord(EventLoop& loop, std::chrono::milliseconds delay, Sleeper& s,
                            int& seq) {
  s.earliest = Clock::now() + delay;
  auto sleep = sleepFor(loop, delay);
  s.latest = Clock::now() + delay;
  co_await sleep;
  s.woke = Clock::now();
  s.order = ++seq;
}

// Cancels and re-arms the long alarms in a random order while the sleepers run,
// so that removals from every part of the heap happen between their wake-ups.
DetachedTask churn(EventLoop& loop, std::vector<std::unique_ptr<Alarm>>& alarms, int& done) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 400; ++i) {
      Alarm& t = *alarms[random() % alarms.size()];
      if (random() % 2 == 0) {
        t.cancel();
      } else {
        t.expireAfter(std::chrono::milliseconds(60'000 + random() % 1000));
      }
    }
    co_await sleepFor(loop, 1ms);
  }
  done = 1;
}

DetachedTask stopWhen(EventLoop& loop, const int& seq, int want, const int& churned) {
  for (int i = 0; i < 2000 && (seq < want || churned == 0); ++i) co_await sleepFor(loop, 5ms);
  loop.stop();
}

TEST(Alarm, FireInDeadlineOrderAmongSixteenThousandPendingAndChurned) {
  auto loop = newLoop();
  // As many 60 s alarms as a loop's share of held connections arms.
  std::vector<std::unique_ptr<Alarm>> pending;
  for (int i = 0; i < 16'000; ++i) {
    pending.push_back(std::make_unique<Alarm>(*loop));
    pending.back()->expireAfter(std::chrono::milliseconds(60'000 + i % 997));
  }
  constexpr int kSleepers = 300;
  std::vector<Sleeper> sleepers(kSleepers);
  std::mt19937 random(1);
  int seq = 0, churned = 0;
  for (auto& s : sleepers) {
    sleepAndRecord(*loop, std::chrono::milliseconds(random() % 40), s, seq);
  }
  churn(*loop, pending, churned);
  stopWhen(*loop, seq, kSleepers, churned);
  loop->run();

  ASSERT_EQ(seq, kSleepers);
  std::vector<const Sleeper*> byOrder;
  for (const auto& s : sleepers) {
    EXPECT_GE(s.woke, s.earliest);  // never early
    byOrder.push_back(&s);
  }
  std::sort(byOrder.begin(), byOrder.end(),
            [](const Sleeper* a, const Sleeper* b) { return a->order < b->order; });
  // A sleeper whose deadline was surely earlier than another's woke first.
  Clock::time_point latestEarliestSoFar = Clock::time_point::min();
  for (const Sleeper* s : byOrder) {
    EXPECT_LE(latestEarliestSoFar, s->latest) << "sleeper " << s->order << " woke out of order";
    latestEarliestSoFar = std::max(latestEarliestSoFar, s->earliest);
  }
  for (const auto& t : pending) EXPECT_FALSE(t->expired());
}

DetachedTask waitWith(EventLoop& loop, int fd, Alarm& alarm, Wake& result, bool& woken) {
  Watch watch(loop, fd);
  result = co_await watch.readable(&alarm);
  woken = true;
}

DetachedTask expireLater(EventLoop& loop, Alarm& alarm, bool& woken, bool& wokenInsideCall,
                         bool& expiredAtOnce) {
  co_await sleepFor(loop, 1ms);
  alarm.expireNow();
  wokenInsideCall = woken;
  expiredAtOnce = alarm.expired();
  co_await sleepFor(loop, 10ms);
  loop.stop();
}

TEST(Alarm, ExpireNowWakesEveryWaiterFromTheLoopNotFromTheCall) {
  auto loop = newLoop();
  TestPipe a, b;
  Alarm alarm(*loop);
  alarm.expireAfter(60s);
  Wake first = Wake::ready, second = Wake::ready;
  bool firstWoken = false, secondWoken = false;
  bool wokenInsideCall = true, expiredAtOnce = false;
  waitWith(*loop, a.reading, alarm, first, firstWoken);
  waitWith(*loop, b.reading, alarm, second, secondWoken);
  expireLater(*loop, alarm, firstWoken, wokenInsideCall, expiredAtOnce);
  loop->run();
  EXPECT_FALSE(wokenInsideCall);
  EXPECT_TRUE(expiredAtOnce);
  EXPECT_TRUE(firstWoken && secondWoken);
  EXPECT_EQ(first, Wake::timedOut);
  EXPECT_EQ(second, Wake::timedOut);
}

DetachedTask waitAfterExpiry(EventLoop& loop, int fd, Alarm& alarm, Wake& result) {
  alarm.expireNow();
  Watch watch(loop, fd);
  result = co_await watch.readable(&alarm);
  alarm.expireAfter(60s);
  co_await sleepFor(loop, 1ms);  // the earlier expiry is not delivered late
  loop.stop();
}

TEST(Alarm, AWaitWithAnExpiredTimerEndsAtOnceAndReArmingClearsIt) {
  auto loop = newLoop();
  TestPipe pipe;
  Alarm alarm(*loop);
  Wake result = Wake::ready;
  waitAfterExpiry(*loop, pipe.reading, alarm, result);
  loop->run();
  EXPECT_EQ(result, Wake::timedOut);
  EXPECT_FALSE(alarm.expired());
}

DetachedTask ownTimerBriefly(EventLoop& loop, std::unique_ptr<Alarm>& alarm) {
  co_await sleepFor(loop, 1ms);
  alarm.reset();  // goes while another coroutine still waits with it
}

DetachedTask writeAfter(EventLoop& loop, int fd, std::chrono::milliseconds delay) {
  co_await sleepFor(loop, delay);
  EXPECT_EQ(write(fd, "x", 1), 1);
  co_await sleepFor(loop, 1ms);
  loop.stop();
}

TEST(Alarm, AWaitOutlivesItsTimerAndEndsWhenTheDescriptorIsReady) {
  auto loop = newLoop();
  TestPipe pipe;
  auto alarm = std::make_unique<Alarm>(*loop);
  // Far beyond the 1 ms after which it goes, however slowly the steps between run.
  alarm->expireAfter(50ms);
  Wake result = Wake::timedOut;
  bool woken = false;
  waitWith(*loop, pipe.reading, *alarm, result, woken);
  ownTimerBriefly(*loop, alarm);
  writeAfter(*loop, pipe.writing, 100ms);
  loop->run();
  EXPECT_TRUE(woken);
  EXPECT_EQ(result, Wake::ready);
}

DetachedTask waitThenDropTimer(EventLoop& loop, int fd, std::unique_ptr<Alarm>& alarm,
                               Wake& result) {
  Watch watch(loop, fd);
  result = co_await watch.readable(alarm.get());
  alarm.reset();  // the first one woken takes the alarm away from the other
}

DetachedTask writeBothLater(EventLoop& loop, int a, int b) {
  co_await sleepFor(loop, 20ms);
  EXPECT_EQ(write(a, "x", 1), 1);
  EXPECT_EQ(write(b, "x", 1), 1);
  co_await sleepFor(loop, 5ms);
  loop.stop();
}

TEST(Alarm, AWokenWaiterMayDestroyTheTimerTheOtherWaitsWith) {
  auto loop = newLoop();
  TestPipe a, b;
  auto alarm = std::make_unique<Alarm>(*loop);
  alarm->expireAfter(2ms);
  Wake first = Wake::failed, second = Wake::failed;
  waitThenDropTimer(*loop, a.reading, alarm, first);
  waitThenDropTimer(*loop, b.reading, alarm, second);
  writeBothLater(*loop, a.writing, b.writing);
  loop->run();
  // One woke by the alarm; the other, its alarm gone, by its descriptor.
  EXPECT_EQ(std::min(first, second), Wake::ready);
  EXPECT_EQ(std::max(first, second), Wake::timedOut);
}

}  // namespace
