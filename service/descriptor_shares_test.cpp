#include "service/descriptor_shares.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace {

TEST(DescriptorShares, RunsFirstThenConnectionsWithinTheLimit) {
  struct Case {
    const char* name;
    DescriptorNeeds needs;
    DescriptorShares expected;
  };
  const Case cases[] = {
      // The unit's LimitNOFILE=24576: both bounds as set.
      {"ample", {24576, 40, 25, 3, 512, 16384}, {512, 16384}},
      // Room for the runs, less for the connections.
      {"runs fit", {2048, 40, 25, 3, 120, 16384}, {120, 2048 - 65 - 360}},
      // 256: the runs get half of what is free, the connections the rest.
      {"low", {256, 40, 25, 3, 120, 16384}, {31, 191 - 93}},
      {"none free", {40, 40, 25, 3, 120, 16384}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorShares got = shareDescriptors(c.needs);
    EXPECT_EQ(got.runs, c.expected.runs);
    EXPECT_EQ(got.connections, c.expected.connections);
    const size_t used = c.needs.held + c.needs.inHand + got.runs * c.needs.perRun + got.connections;
    if (c.needs.limit > 65) {
      EXPECT_LE(used, c.needs.limit);
    }
  }
}

TEST(DescriptorShares, OpenDescriptorsAreCounted) {
  const size_t before = openDescriptorCount();
  {
    const UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(openDescriptorCount(), before + 1);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
