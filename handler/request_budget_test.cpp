#include "handler/request_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(RequestBudget, OnlyBytesBeyondTheFreeShareCountAndGoBackWithTheClaim) {
  RequestBudget budget(/*freePerConnection=*/100, /*shared=*/1000);
  {
    BudgetClaim big(budget);
    EXPECT_TRUE(big.cover(100));   // within the free share
    EXPECT_TRUE(big.cover(1100));  // the whole shared part
    BudgetClaim other(budget);
    EXPECT_TRUE(other.cover(100));   // a small request is still served
    EXPECT_FALSE(other.cover(101));  // but nothing beyond its share fits
    EXPECT_TRUE(big.cover(600));     // a claim never shrinks while held
  }
  BudgetClaim after(budget);
  EXPECT_TRUE(after.cover(1100));  // everything was given back
}

TEST(RequestBudget, ClaimsFromManyThreadsNeverExceedTheSharedPart) {
  RequestBudget budget(0, 1000);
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
  budget.release(1000);
  EXPECT_TRUE(budget.claim(1000));
}
