#include "actions/output_budget.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputBudget, ALargeClaimFollowsTheLimitAsItIsNowAndASmallOneNeverAsks) {
  size_t now = 100;
  int asked = 0;
  OutputBudget budget(
      now,
      [&] {
        ++asked;
        return now;
      },
      10);
  OutputClaim small(budget);
  EXPECT_TRUE(small.set(9));
  EXPECT_EQ(asked, 0);
  OutputClaim large(budget);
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
