#include "handler/request_budget.h"

#include <gtest/gtest.h>

TEST(RequestBudget, OnlyBytesBeyondTheFreeShareCountAndGoBackWithTheClaim) {
  constexpr size_t kFree = 100;
  SharedBudget budget(1000);
  {
    Claim<SharedBudget> big(budget);
    EXPECT_TRUE(coverRequest(big, 100, kFree));   // within the free share
    EXPECT_TRUE(coverRequest(big, 1100, kFree));  // the whole shared part
    Claim<SharedBudget> other(budget);
    EXPECT_TRUE(coverRequest(other, 100, kFree));   // a small request is still served
    EXPECT_FALSE(coverRequest(other, 101, kFree));  // but nothing beyond its share fits
    EXPECT_TRUE(coverRequest(big, 600, kFree));     // a claim never shrinks while held
    EXPECT_EQ(big.held(), 1000u);
  }
  Claim<SharedBudget> after(budget);
  EXPECT_TRUE(coverRequest(after, 1100, kFree));  // everything was given back
}
