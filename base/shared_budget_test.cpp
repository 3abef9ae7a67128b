#include "base/shared_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/claim.h"

namespace {

TEST(SharedBudgetTest, TakesUpToItsLimitAndNoMore) {
  SharedBudget budget(1000);
  EXPECT_TRUE(budget.claim(999));
  EXPECT_FALSE(budget.claim(2));  // would pass the limit: nothing is taken
  EXPECT_EQ(budget.used(), 999u);
  EXPECT_TRUE(budget.claim(1));  // exactly the limit fits
  EXPECT_FALSE(budget.claim(1));
  budget.release(1000);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.claim(1000));
}

TEST(SharedBudgetTest, ClaimsFromManyThreadsNeverPassTheLimit) {
  SharedBudget budget(1000);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.claim(1)) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_FALSE(budget.claim(1));
}

TEST(ClaimTest, GrowsAndShrinksWithinTheBudgetAndGivesAllBackWhenItGoes) {
  SharedBudget budget(100);
  {
    Claim<SharedBudget> first(budget);
    EXPECT_TRUE(first.set(60));
    Claim<SharedBudget> second(budget);
    EXPECT_FALSE(second.set(41));  // only 40 are left
    EXPECT_EQ(second.held(), 0u);
    EXPECT_TRUE(second.set(40));
    EXPECT_FALSE(first.set(61));  // a failed growth keeps what it held
    EXPECT_EQ(first.held(), 60u);
    EXPECT_TRUE(first.set(10));  // gives 50 back
    EXPECT_EQ(budget.used(), 50u);
    EXPECT_TRUE(second.set(90));
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ClaimTest, ALargeClaimFollowsTheLimitAsItIsNowAndASmallOneNeverAsks) {
  size_t now = 100;
  int asked = 0;
  SharedBudget budget(
      now,
      [&] {
        ++asked;
        return now;
      },
      10);
  Claim<SharedBudget> small(budget);
  EXPECT_TRUE(small.set(9));
  EXPECT_EQ(asked, 0);
  Claim<SharedBudget> large(budget);
  EXPECT_TRUE(large.set(40));
  EXPECT_EQ(asked, 1);
  now = 30;  // lowered below what is held: nothing more fits, what is held stays
  EXPECT_FALSE(large.set(50));
  EXPECT_EQ(large.held(), 40u);
  EXPECT_TRUE(large.set(20));
  now = 100;
  EXPECT_TRUE(large.set(60));
  EXPECT_EQ(budget.used(), 69u);
}

}  // namespace
