#include "runner/capture_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fills the buffer as reads would, `chunk` bytes at most per room, until the
// cap or `total` bytes; the text written is a running count, to show order.
std::string fill(CaptureBuffer& buffer, size_t total, size_t chunk) {
  std::string expected;
  while (expected.size() < total) {
    std::span<char> room = buffer.room();
    if (room.empty()) break;
    const size_t n = std::min({room.size(), chunk, total - expected.size()});
    for (size_t i = 0; i < n; ++i) room[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    expected.append(room.data(), n);
    buffer.commit(n);
  }
  return expected;
}

TEST(CaptureBuffer, KeepsEveryByteInOrderUpToTheCapAndNoMore) {
  struct Case {
    const char* label;
    size_t cap;
    size_t total;
    size_t chunk;
    size_t kept;
  };
  const Case cases[] = {
      {"nothing", 1 << 20, 0, 4096, 0},
      {"a few small reads", 1 << 20, 10000, 100, 10000},
      {"large reads under the cap", 8 << 20, 5 << 20, 1 << 20, 5 << 20},
      {"exactly the cap", 3 << 20, 3 << 20, 70000, 3 << 20},
      {"more than the cap", 3 << 20, 5 << 20, 1 << 20, 3 << 20},
      {"a cap below the first read", 100, 1000, 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CaptureBuffer buffer(c.cap);
    const std::string expected = fill(buffer, c.total, c.chunk);
    EXPECT_EQ(buffer.full(), c.kept == c.cap);
    EXPECT_EQ(buffer.size(), c.kept);
    const std::string got = buffer.take();
    EXPECT_EQ(got.size(), c.kept);
    EXPECT_TRUE(got == expected);
    // Grown towards the cap, never past it.
    EXPECT_LE(got.capacity(), std::max<size_t>(c.cap, 30));
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(CaptureBuffer, RoomGrowsWithTheOutputToOnePipeful) {
  CaptureBuffer buffer(64 << 20);
  EXPECT_EQ(buffer.room().size(), 16u * 1024);
  fill(buffer, 40 << 20, 1 << 20);
  EXPECT_EQ(buffer.room().size(), 1u << 20);
}

}  // namespace
