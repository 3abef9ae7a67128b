#include "runner/run_combined.h"

#include <fcntl.h>
#include <sys/syscall.h>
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

struct Started {
  pid_t pid = -1;
  UniqueFd output;  // the reading end, non-blocking
};

Result<Started> startWithPipe(const std::string& path, const HostCommand& cmd) {
  Result<UniqueFd> null = openNullDevice();
  if (!null.ok()) return failure<Started>(null.err);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) return failure<Started>(sysError("pipe2", errno));
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  // Only our end: the child's stays blocking, as programs expect.
  if (fcntl(reading.get(), F_SETFL, O_NONBLOCK) < 0) {
    return failure<Started>(sysError("fcntl", errno));
  }
  Result<pid_t> child = spawnChild(path, cmd, null.value.get(), writing.get());
  if (!child.ok()) return failure<Started>(child.err);
  return success(Started{child.value, std::move(reading)});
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

Async<Error> readToEnd(EventLoop& loop, int fd, std::string& output) {
  Watch watch(loop, fd);
  for (;;) {
    int err = 0;
    Drained step = drain(fd, output, err);
    if (step == Drained::end) co_return Error{};
    if (step == Drained::failed) co_return sysError("read", err);
    if (step == Drained::budgetUsed) {
      co_await sleepFor(loop, std::chrono::milliseconds(0));
      continue;
    }
    if (co_await watch.readable() == Wake::failed) co_return sysError("epoll_ctl", watch.error());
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
Async<Result<int>> awaitExit(EventLoop& loop, pid_t pid) {
  int status = 0;
  int reaped = tryReap(pid, status);
  if (reaped < 0) co_return failure<int>(sysError("waitpid", errno));
  if (reaped > 0) co_return success(status);
  // The child is ours and not yet reaped, so its pid cannot name another.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) co_return co_await pollExit(loop, pid);
  Watch watch(loop, pidfd.get());
  for (;;) {
    if (co_await watch.readable() == Wake::failed) co_return co_await pollExit(loop, pid);
    reaped = tryReap(pid, status);
    if (reaped < 0) co_return failure<int>(sysError("waitpid", errno));
    if (reaped > 0) co_return success(status);
  }
}

}  // namespace

Async<RunOutput> runCombined(EventLoop& loop, HostCommand cmd) {
  RunOutput run;
  Result<std::string> path = findExecutable(cmd.name);
  if (!path.ok()) {
    run.err = std::move(path.err);
    co_return run;
  }
  Result<Started> child = startWithPipe(path.value, cmd);
  if (!child.ok()) {
    run.err = std::move(child.err);
    co_return run;
  }
  Error readErr = co_await readToEnd(loop, child.value.output.get(), run.output);
  // Closed before the wait, so a child still writing after a read failure
  // gets a broken pipe instead of blocking for ever.
  child.value.output.reset();
  Result<int> status = co_await awaitExit(loop, child.value.pid);
  if (readErr) {
    run.err = std::move(readErr);
  } else if (!status.ok()) {
    run.err = std::move(status.err);
  } else {
    run.err = waitStatusError(status.value);
  }
  co_return run;
}
