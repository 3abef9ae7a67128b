/*
 * Checks that a stop step taken on another thread reaches alarms through their own loop, and that
 * ended accept tasks are counted against the loops added. Alarms are armed 60 s ahead while
 * settle() runs the loop for about 20 ms, so an expiry seen here comes from a step, not a
 * deadline.
 */
#include "handler/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loop/test_support.h"

namespace {

using namespace std::chrono_literals;

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { stop_.addLoop(*loop_, *mailbox_); }
  // Lets the loop deliver what is due.
  void settle() {
    stopAfter(*loop_, 20ms);
    ASSERT_FALSE(loop_->run());
  }

  std::unique_ptr<EventLoop> loop_ = newLoop();
  std::unique_ptr<Mailbox> mailbox_ = std::move(Mailbox::create(*loop_).value);
  // Declared last, so it is destroyed before the mailbox and loop it refers to.
  Stop stop_;
};

// A step taken from another thread expires the alarms of its own notices on their loop, no
// others, and one linked afterwards at once.
TEST_F(StopTest, EachStepExpiresItsNoticesOnTheirLoop) {
  Alarm accepting(*loop_);
  Alarm reading(*loop_);
  Alarm left(*loop_);
  for (Alarm* alarm : {&accepting, &reading, &left}) alarm->expireAfter(60s);
  { const Stop::Notice gone(stop_, *loop_, left, Stop::graceOver); }
  const Stop::Notice begins(stop_, *loop_, accepting, Stop::begun);
  const Stop::Notice ends(stop_, *loop_, reading, Stop::graceOver);

  std::thread([this] { stop_.take(Stop::begun); }).join();
  EXPECT_TRUE(stop_.taken(Stop::begun));
  // The other thread has only posted; the loop must run before the alarm changes.
  EXPECT_FALSE(accepting.expired()) << "expired from the other thread";
  settle();
  EXPECT_TRUE(accepting.expired());
  EXPECT_FALSE(reading.expired()) << "the grace has not ended";

  EXPECT_FALSE(stop_.taken(Stop::graceOver));
  std::thread([this] { stop_.take(Stop::graceOver); }).join();
  EXPECT_TRUE(stop_.taken(Stop::graceOver));
  settle();
  EXPECT_TRUE(reading.expired());
  EXPECT_FALSE(left.expired());

  Alarm late(*loop_);
  late.expireAfter(60s);
  const Stop::Notice after(stop_, *loop_, late, Stop::graceOver);
  EXPECT_TRUE(late.expired());
}

TEST_F(StopTest, NoLoopAcceptsOnceEachAcceptTaskHasEnded) {
  std::unique_ptr<EventLoop> other = newLoop();
  std::unique_ptr<Mailbox> mailbox = std::move(Mailbox::create(*other).value);
  stop_.addLoop(*other, *mailbox);
  EXPECT_TRUE(stop_.anyAccepts());
  stop_.acceptingEnded();
  // One of two accept tasks has ended, 1 < 2; the second makes it 2 < 2, which is false.
  EXPECT_TRUE(stop_.anyAccepts());
  stop_.acceptingEnded();
  EXPECT_FALSE(stop_.anyAccepts());
}

}  // namespace
