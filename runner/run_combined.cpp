#include "runner/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/sys_error.h"
#include "loop/timer.h"
#include "loop/watch.h"
#include "runner/exit_status.h"
#include "runner/lookup.h"
#include "runner/spawn.h"

namespace {

struct OutputPipe {
  UniqueFd reading;  // non-blocking
  UniqueFd writing;  // blocking, as programs expect
};

Result<OutputPipe> makeOutputPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) return failure<OutputPipe>(sysError("pipe2", errno));
  OutputPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  if (fcntl(pipe.reading.get(), F_SETFL, O_NONBLOCK) < 0) {
    return failure<OutputPipe>(sysError("fcntl", errno));
  }
  return success(std::move(pipe));
}

enum class Drained { end, wouldBlock, budgetUsed, failed };

// A child that writes as fast as we read would otherwise keep the loop from
// every other connection on it.
constexpr int kReadsPerTurn = 16;

// Reads what is there now. A plain function, so the buffer is on the thread's
// stack rather than in every run's coroutine frame.
Drained drain(int fd, std::string& output, int& err) {
  char buffer[64 * 1024];
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return Drained::end;
    } else if (errno == EAGAIN) {
      return Drained::wouldBlock;
    } else if (errno != EINTR) {
      err = errno;
      return Drained::failed;
    }
  }
  return Drained::budgetUsed;
}

// Reads until the end of the output; a child abandoned by its caller, or past
// the output bound, is killed and its output no longer read.
Async<Error> readToEnd(EventLoop& loop, int fd, std::string& output, pid_t pid,
                       const RunLimits& limits, Timer* abandon) {
  Watch watch(loop, fd);
  for (;;) {
    if (abandon != nullptr && abandon->expired()) {
      kill(pid, SIGKILL);
      co_return Error{};
    }
    int err = 0;
    Drained step = drain(fd, output, err);
    if (output.size() > limits.maxOutputBytes) {
      kill(pid, SIGKILL);
      output.clear();
      co_return Error{"output too large"};
    }
    if (step == Drained::end) co_return Error{};
    if (step == Drained::failed) co_return sysError("read", err);
    if (step == Drained::budgetUsed) {
      co_await sleepFor(loop, std::chrono::milliseconds(0));
      continue;
    }
    Wake wake = co_await watch.readable(abandon);
    if (wake == Wake::timedOut) {
      kill(pid, SIGKILL);
      co_return Error{};
    }
    if (wake == Wake::failed) co_return sysError("epoll_ctl", watch.error());
  }
}

// 1 when reaped (status filled), 0 while it runs, -1 on failure (errno).
int tryReap(pid_t pid, int& status) {
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return 1;
    if (got == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Without a pidfd to watch the child is still reaped, by looking again after
// growing pauses, without blocking the thread.
Async<Result<int>> pollExit(EventLoop& loop, pid_t pid) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    co_await sleepFor(loop, pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
    int status = 0;
    int reaped = tryReap(pid, status);
    if (reaped < 0) co_return failure<int>(sysError("waitpid", errno));
    if (reaped > 0) co_return success(status);
  }
}

// Waits for the child to end and reaps it; its wait status.
Async<Result<int>> awaitExit(EventLoop& loop, pid_t pid, int pidfd) {
  int status = 0;
  int reaped = tryReap(pid, status);
  if (reaped < 0) co_return failure<int>(sysError("waitpid", errno));
  if (reaped > 0) co_return success(status);
  if (pidfd < 0) co_return co_await pollExit(loop, pid);
  Watch watch(loop, pidfd);
  for (;;) {
    if (co_await watch.readable() == Wake::failed) co_return co_await pollExit(loop, pid);
    reaped = tryReap(pid, status);
    if (reaped < 0) co_return failure<int>(sysError("waitpid", errno));
    if (reaped > 0) co_return success(status);
  }
}

}  // namespace

Async<RunOutput> runCombined(EventLoop& loop, HostCommand cmd, const RunLimits& limits,
                             Timer* abandon) {
  RunOutput run;
  Result<std::string> path = findExecutable(cmd.name);
  if (!path.ok()) {
    run.err = std::move(path.err);
    co_return run;
  }
  Result<UniqueFd> null = openNullDevice();
  if (!null.ok()) {
    run.err = std::move(null.err);
    co_return run;
  }
  Result<OutputPipe> pipe = makeOutputPipe();
  if (!pipe.ok()) {
    run.err = std::move(pipe.err);
    co_return run;
  }
  Spawn child(path.value, cmd, null.value.get(), pipe.value.writing.get());
  Error startErr = child.start();
  // Only the child's copies are left, so the output ends when the child and
  // whatever it started are done with it.
  null.value.reset();
  pipe.value.writing.reset();
  if (!startErr) startErr = co_await child.execution(loop);
  if (startErr) {
    run.err = std::move(startErr);
    co_return run;
  }
  Error readErr =
      co_await readToEnd(loop, pipe.value.reading.get(), run.output, child.pid(), limits, abandon);
  // Closed before the wait, so a child still writing after a read failure
  // gets a broken pipe instead of blocking for ever.
  pipe.value.reading.reset();
  Result<int> status = co_await awaitExit(loop, child.pid(), child.pidfd());
  if (readErr) {
    run.err = std::move(readErr);
  } else if (!status.ok()) {
    run.err = std::move(status.err);
  } else {
    run.err = waitStatusError(status.value);
  }
  co_return run;
}
