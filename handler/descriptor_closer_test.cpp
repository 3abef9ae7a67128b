/*
 * Hands three descriptors to the closer before it is started, so the counts hold still while they
 * are checked, then starts it and waits until the process's table is back to its earlier size.
 */
#include "handler/descriptor_closer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/test_support.h"

namespace {

using namespace std::chrono_literals;

// The figure includes "." and ".." and the directory's own descriptor, so only the difference
// between two calls has meaning.
int openCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(DescriptorCloser, EachUsersWaitingDescriptorsAreCountedUntilClosed) {
  const int before = openCount();
  DescriptorCloser closer(4, 64);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  closer.close(1000, fds);
  EXPECT_EQ(closer.waiting(), 3u);
  EXPECT_TRUE(closer.hasRoom(1000, 1));
  // Three wait already: one more makes the 4 allowed, two would make 5.
  EXPECT_FALSE(closer.hasRoom(1000, 2));
  EXPECT_TRUE(closer.hasRoom(1001, 4)) << "counted against another user";
  ASSERT_FALSE(closer.start());
  EXPECT_TRUE(waitUntil(5s, [&] { return closer.waiting() == 0; }));
  EXPECT_TRUE(closer.hasRoom(1000, 4));
  EXPECT_EQ(openCount(), before);
}

}  // namespace
