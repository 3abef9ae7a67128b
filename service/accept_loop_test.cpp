/*
 * Checks the accept loop's back-off in two ways: the pure step function against a table of pauses,
 * and the whole accepting task against a socket whose accepts fail. The second test swaps standard
 * error for a pipe, lets the loop log a failure, then begins the stop and waits for the task to
 * end before it searches the captured text.
 */
#include "service/accept_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "loop/mailbox.h"
#include "loop/test_support.h"
#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr AcceptBounds kBounds{milliseconds{5}, milliseconds{1000}, 64};

TEST(AcceptBackoffTest, DoublesFromTheFirstPauseUpToTheMost) {
  const milliseconds expected[] = {milliseconds{5},   milliseconds{10},  milliseconds{20},
                                   milliseconds{40},  milliseconds{80},  milliseconds{160},
                                   milliseconds{320}, milliseconds{640}, milliseconds{1000},
                                   milliseconds{1000}};
  milliseconds backoff{0};
  for (milliseconds want : expected) {
    // Each result is the next call's input, as in the loop: 640 ms doubles to 1280, which the
    // bound cuts to 1000, and 1000 then stays.
    backoff = nextAcceptBackoff(backoff, kBounds);
    EXPECT_EQ(backoff, want);
  }
  EXPECT_EQ(nextAcceptBackoff(milliseconds{0}, kBounds), milliseconds{5});
}

// Standard error, read through a pipe while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    int ends[2];
    // Non-blocking, since standard error keeps the write end open: text() ends on an empty pipe
    // instead of waiting for an end of file.
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    reading_ = UniqueFd(ends[0]);
    saved_ = UniqueFd(dup(STDERR_FILENO));
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
  }
  ~CapturedStderr() { dup2(saved_.get(), STDERR_FILENO); }
  std::string text() {
    char buf[4096];
    for (ssize_t n; (n = read(reading_.get(), buf, sizeof buf)) > 0;) text_.append(buf, n);
    return text_;
  }

 private:
  UniqueFd reading_;
  UniqueFd saved_;
  // Keeps what earlier reads drained from the pipe, so a second text() call, as in a failure
  // message, still has it all.
  std::string text_;
};

// The line of a failed accept names the address served, which for a handed-over socket is its
// own: here a socket that does not listen, so every accept fails.
TEST(AcceptLoopTest, AFailedAcceptIsLoggedWithTheAddressServed) {
  std::unique_ptr<EventLoop> loop = newLoop();
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop);
  ASSERT_TRUE(mailbox.ok()) << mailbox.err.text;
  RunnerShared shared(testRunnerBounds());
  ChildRunner runner(*loop, shared);
  // No connection gets as far as being counted or handled, so these small bounds only complete
  // what the task takes.
  ConnectionCounts counts(1, 1);
  SharedBudget budget(1024);
  RunGate runs({1, 1, 1024});
  SharedBudget outputs(1024);
  DescriptorCloser passed(16, 1024);
  SharedRuns sharedRuns({1, 16});
  const RequestLimits limits{1024, 100,     1024,   1024,      1s, budget, runs, RunLimits{1024},
                             1s,   outputs, passed, sharedRuns};
  ReadBuffers buffers(limits.readBufferBytes);
  const LoopServing ofLoop{runner, buffers};
  Stop stop;
  stop.addLoop(*loop, *mailbox.value);
  const Serving serving{"/run/handed-over.sock", limits, stop};
  const UniqueFd notListening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(notListening.valid());
  CapturedStderr log;
  acceptConnections(*loop, ofLoop, notListening.get(), counts, serving, kBounds);
  stopAfter(*loop, 20ms);
  EXPECT_FALSE(loop->run());
  stop.take(Stop::begun);
  // The task looks at the stop only after its current pause, and it holds references to the locals
  // above, so it must end before they go.
  EXPECT_TRUE(runUntil(
      *loop, [&] { return !stop.anyAccepts(); }, 5s));
  EXPECT_NE(log.text().find(
                "Accept error: accept unix /run/handed-over.sock: accept4: invalid argument\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
