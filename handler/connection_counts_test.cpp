/*
 * Tries the two caps, the moves of a slot and admission from several threads at once, telling the
 * two refusals apart by their text.
 */
#include "handler/connection_counts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ConnectionCountsTest, CapsEachUserAndTheTotal) {
  ConnectionCounts counts(2, 3);
  Result<ConnectionSlot> a1 = counts.admit(1000);
  Result<ConnectionSlot> a2 = counts.admit(1000);
  ASSERT_TRUE(a1.ok());
  ASSERT_TRUE(a2.ok());
  // This refusal must also return the place it took in the total: 2 goes to 3 and back to 2, or
  // the next user would find no room.
  EXPECT_EQ(counts.admit(1000).err.text, "too many connections for this user");

  Result<ConnectionSlot> b1 = counts.admit(1001);
  ASSERT_TRUE(b1.ok());
  // User 1001 holds one of its two places, so the total of 3 is what refuses.
  EXPECT_EQ(counts.admit(1001).err.text, "too many connections");
  EXPECT_EQ(counts.admit(0).err.text, "too many connections");
  EXPECT_EQ(counts.open(), 3u);
}

TEST(ConnectionCountsTest, SlotsGiveTheirPlaceBackOnceWhenTheyGo) {
  ConnectionCounts counts(1, 10);
  {
    Result<ConnectionSlot> first = counts.admit(7);
    ASSERT_TRUE(first.ok());
    // Each move leaves its source empty, so at the end of the block only `again` releases the
    // place.
    ConnectionSlot moved = std::move(first.value);
    ConnectionSlot again;
    again = std::move(moved);
    EXPECT_FALSE(counts.admit(7).ok());
    EXPECT_EQ(counts.open(), 1u);
  }
  EXPECT_EQ(counts.open(), 0u);
  EXPECT_TRUE(counts.admit(7).ok());
}

TEST(ConnectionCountsTest, ManyThreadsNeverPassTheCaps) {
  ConnectionCounts counts(50, 120);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ConnectionSlot> held;
      for (int round = 0; round < 2000; ++round) {
        // Users 0 and 1 get three threads each and user 2 gets two. A thread holds at most 21
        // slots, so three could reach 63 and press against the cap of 50.
        Result<ConnectionSlot> slot = counts.admit(static_cast<uid_t>(t % 3));
        if (slot.ok()) {
          admitted.fetch_add(1);
          held.push_back(std::move(slot.value));
        }
        EXPECT_LE(counts.open(), 120u);
        if (held.size() > 20) held.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(counts.open(), 0u);
  // Every user's count went back to zero: each may fill its cap again.
  std::vector<ConnectionSlot> again;
  // Two users fill 100 of the 120 places; a third would run into the total instead.
  for (uid_t uid = 0; uid < 2; ++uid) {
    for (int i = 0; i < 50; ++i) {
      Result<ConnectionSlot> slot = counts.admit(uid);
      ASSERT_TRUE(slot.ok()) << uid << " " << i;
      again.push_back(std::move(slot.value));
    }
  }
}

}  // namespace
