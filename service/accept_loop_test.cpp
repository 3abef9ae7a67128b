/*
 * Checks the pauses between failed accepts by feeding each result of nextAcceptBackoff back in,
 * without a loop or socket.
 */
#include "service/accept_loop.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoffTest, DoublesFromFiveMillisecondsUpToOneSecond) {
  // Doubling 640 gives 1280, which the cap cuts to 1000; the second 1000 shows that the pause then
  // stays there.
  const milliseconds expected[] = {milliseconds{5},   milliseconds{10},  milliseconds{20},
                                   milliseconds{40},  milliseconds{80},  milliseconds{160},
                                   milliseconds{320}, milliseconds{640}, milliseconds{1000},
                                   milliseconds{1000}};
  milliseconds backoff{0};
  for (milliseconds want : expected) {
    backoff = nextAcceptBackoff(backoff);
    EXPECT_EQ(backoff, want);
  }
  EXPECT_EQ(nextAcceptBackoff(milliseconds{0}), milliseconds{5});
}

}  // namespace
