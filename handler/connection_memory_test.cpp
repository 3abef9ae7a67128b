// What a connection that waits for its request costs in user space: every heap
// byte is counted through the global allocation functions of this binary.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "handler/connection.h"
#include "loop/alarm.h"
#include "loop/mailbox.h"
#include "runner/test_support.h"

namespace {

// Constant initialization makes the counter usable by allocations that run before main.
std::atomic<long> liveBytes{0};

void* allocate(size_t size) {
  // malloc may answer a size of zero with null, which would look like a failure here, while
  // operator new must return a pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size is counted, not the size asked for, because release() can read the same number
  // back from the block alone.
  liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // The size has to be read while the block is still allocated, so this comes before the free.
  liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) {
  return allocate(size);
}
void* operator new[](size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size passed in is ignored: the block's own usable size is what was added.
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}

namespace {

using namespace std::chrono_literals;

SharedBudget budget(256 * 1024 * 1024);
RunGate runs({8, 64, 64 * 1024 * 1024});
SharedBudget outputs(512 * 1024 * 1024);
DescriptorCloser passed(256, 1024);
SharedRuns sharedRuns({8, 16});
constexpr std::string_view kAddress = "/run/usermgmt-test.sock";
const RequestLimits kLimits{
    16 * 1024 * 1024,       10000, 64 * 1024, 16 * 1024, 60s,       budget, runs,
    RunLimits{1024 * 1024}, 60s,   outputs,   passed,    sharedRuns};
constexpr long kMaxIdleBytes = 512;

// Looks every 5 ms, up to 2000 times, so about 10 seconds at least before it gives up. The loop is
// stopped either way, and the test then sees from the count whether slots are still out.
DetachedTask stopWhenAllClosed(EventLoop& loop, ConnectionCounts& counts) {
  for (int i = 0; i < 2000 && counts.open() > 0; ++i) co_await sleepFor(loop, 5ms);
  loop.stop();
}

TEST(ConnectionMemoryTest, WaitingConnectionCostsAtMostHalfAKibibyte) {
  constexpr int kConnections = 500;
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  ASSERT_TRUE(loop.ok()) << loop.err.text;
  RunnerShared shared(testRunnerBounds());
  ChildRunner runner(*loop.value, shared);
  ReadBuffers buffers(kLimits.readBufferBytes);
  const LoopServing ofLoop{runner, buffers};
  ConnectionCounts counts(kConnections, kConnections);
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop.value);
  ASSERT_TRUE(mailbox.ok()) << mailbox.err.text;
  Stop stop;
  stop.addLoop(*loop.value, *mailbox.value);
  const Serving serving{kAddress, kLimits, stop};
  std::vector<int> clients;
  clients.reserve(kConnections);
  std::vector<int> services;
  services.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    services.push_back(fds[0]);
    clients.push_back(fds[1]);
  }

  const long before = liveBytes.load();
  for (int i = 0; i < kConnections; ++i) {
    Result<ConnectionSlot> slot = counts.admit(getuid());
    ASSERT_TRUE(slot.ok());
    handleConnection(*loop.value, ofLoop, UniqueFd(services[i]), std::move(slot.value), serving);
  }
  const long perConnection = (liveBytes.load() - before) / kConnections;
  std::cout << "heap bytes per waiting connection: " << perConnection << "\n";
  EXPECT_LE(perConnection, kMaxIdleBytes);

  for (int fd : clients) close(fd);
  stopWhenAllClosed(*loop.value, counts);
  loop.value->run();
  EXPECT_EQ(counts.open(), 0u);
  EXPECT_LE(liveBytes.load(), before + 4096) << "the handlers gave their memory back";
}

}  // namespace
