/*
 * Checks the queue's byte bound, its drop count and what flush() waits for. The first two tests
 * use one thread, so each take() there needs something queued or dropped beforehand, or it would
 * block forever.
 */
#include "service/log_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(LogQueueTest, LinesPastTheBoundAreDroppedAndCounted) {
  LogQueue queue(10);
  queue.push("four");
  queue.push("five!");
  queue.push("seven!!");  // 4 + 5 + 7 > 10
  // Nine bytes are queued, so this one reaches the bound of 10 exactly and still fits: a drop does
  // not shut out later, shorter lines.
  queue.push("x");
  queue.push("toolong");
  LogQueue::Batch batch = queue.take();
  EXPECT_EQ(batch.bytes, "fourfive!x");
  EXPECT_EQ(batch.dropped, 2u);
  EXPECT_FALSE(queue.flush(0ms)) << "a taken batch is pending until written";
  queue.written();
  EXPECT_TRUE(queue.flush(0ms));

  // The bound counts again from empty after a take.
  queue.push("seven!!");
  batch = queue.take();
  EXPECT_EQ(batch.bytes, "seven!!");
  EXPECT_EQ(batch.dropped, 0u);
  queue.written();
}

TEST(LogQueueTest, DropsAloneMakeABatchSoTheCountIsReported) {
  LogQueue queue(3);
  queue.push("long");
  LogQueue::Batch batch = queue.take();
  EXPECT_EQ(batch.bytes, "");
  EXPECT_EQ(batch.dropped, 1u);
  queue.written();
}

TEST(LogQueueTest, FlushWaitsForTheWriter) {
  LogQueue queue(100);
  queue.push("line\n");
  std::thread writer([&] {
    LogQueue::Batch batch = queue.take();
    std::this_thread::sleep_for(50ms);
    queue.written();
  });
  // Holds whether or not the writer has taken the line yet: queued bytes keep flush() waiting
  // first, then the unfinished batch does.
  EXPECT_TRUE(queue.flush(10s));
  writer.join();
  LogQueue empty(100);
  EXPECT_TRUE(empty.flush(0ms));
}

}  // namespace
