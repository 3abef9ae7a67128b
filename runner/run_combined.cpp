#include "runner/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "base/claim.h"
#include "base/sys_error.h"
#include "loop/alarm.h"
#include "loop/watch.h"
#include "runner/exit_status.h"
#include "runner/lookup.h"
#include "runner/spawn.h"

namespace {

// Both ends are made non-blocking; the child makes its own end blocking
// again, as programs expect, which saves the loop a system call.
struct OutputPipe {
  UniqueFd reading;
  UniqueFd writing;
};

Result<OutputPipe> makeOutputPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return failure<OutputPipe>(sysError("pipe2", errno));
  return success(OutputPipe{UniqueFd(ends[0]), UniqueFd(ends[1])});
}

// A large pipe lets a program that writes much go on writing while the loop
// serves others, and lets each read take more at once. But pipe buffers count
// against the user's pipe-user-pages-soft (64 MiB by default, shared by every
// process of that user on the host, and the service has no capability that
// exempts it), past which each new pipe of that user gets a single page. So
// only an output that has outgrown the default pipe gets a large one, and only
// so many at once (the shared budget).
constexpr size_t kDefaultPipeBytes = 64 * 1024;

// One run's large pipe, its claim given back when its reading ends.
class LargePipe {
 public:
  explicit LargePipe(RunnerShared& shared)
      : bytes_(shared.bounds.largePipeBytes), claim_(shared.largePipes) {}

  // Once per run. Past pipe-max-size, or without room under the soft limit,
  // the pipe keeps its size.
  void enlargeOnce(int fd) {
    if (tried_) return;
    tried_ = true;
    if (claim_.set(1) && fcntl(fd, F_SETPIPE_SZ, bytes_) < 0) claim_.set(0);
  }
  bool held() const { return claim_.held() != 0; }

 private:
  int bytes_;
  Claim<SharedBudget> claim_;
  bool tried_ = false;
};

// The output's way to its sink, through the runner's buffer, which stays
// mapped from run to run, so a large output costs no fresh pages here. Runs
// on one loop share it: each read is handed to its sink before the next read
// of any run.
class OutputTarget {
 public:
  OutputTarget(ChildRunner& runner, size_t cap, const OutputSink& sink)
      : sink_(sink),
        cap_(cap),
        // As much as a large pipe holds, so each read can empty it.
        readBytes_(static_cast<size_t>(runner.shared.bounds.largePipeBytes)),
        buffer_(runner.sinkBuffer) {}

  // Empty at the bound.
  std::span<char> room() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(readBytes_);
    return {buffer_.get(), std::min(readBytes_, cap_ - given_)};
  }
  // False when the sink refused them.
  bool commit(size_t n) {
    given_ += n;
    return sink_(std::string_view(buffer_.get(), n));
  }
  size_t size() const { return given_; }

 private:
  const OutputSink& sink_;
  size_t cap_;
  size_t given_ = 0;
  size_t readBytes_;
  std::unique_ptr<char[]>& buffer_;
};

enum class Drained { end, wouldBlock, budgetUsed, overCap, failed };

// Reads what is there now, straight into the output's way in, for one turn
// (runner/runner_bounds.h). Once every writer is gone, a read that leaves room
// has taken all there will be.
Drained drain(int fd, OutputTarget& output, bool writersGone, const RunnerBounds& bounds,
              int& err) {
  const size_t turnEnd = output.size() + bounds.bytesPerTurn;
  for (int reads = 0; reads < bounds.readsPerTurn && output.size() < turnEnd; ++reads) {
    std::span<char> room = output.room();
    // At the cap one more byte tells an output of exactly the cap from a
    // larger one.
    char probe = 0;
    const ssize_t n = room.empty() ? read(fd, &probe, 1) : read(fd, room.data(), room.size());
    if (n > 0 && room.empty()) return Drained::overCap;
    if (n > 0) {
      if (!output.commit(static_cast<size_t>(n))) return Drained::overCap;
      if (writersGone && static_cast<size_t>(n) < room.size()) return Drained::end;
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

enum class Reading { ended, overCap, abandoned };

// Most outputs here are small and written just before the program ends. For
// a program whose last output was small, the first wait is for the pipe's end
// alone: the bytes wait in the pipe, and one wake takes them with the end. A
// program that writes more than the pipe holds would block on it, so that
// wait has the end patience (runner/runner_bounds.h); a program still running
// then is read as its bytes come. An abandonment is noticed when that wait ends.
// A page, what every pipe holds, even one made past the user's pipe limit.
constexpr size_t kEveryPipeHolds = 4096;

bool awaitEndFirst(int fd, std::optional<size_t> lastOutput) {
  if (!lastOutput) return false;
  if (*lastOutput <= kEveryPipeHolds) return true;
  const int held = fcntl(fd, F_GETPIPE_SZ);
  return held > 0 && *lastOutput <= static_cast<size_t>(held) / 2;
}

// A large output comes as a stream of small writes (a pipeline's last program
// writes a few KiB at a time), and waking for each costs far more than copying
// it. So once the large pipe is held and a turn found bytes, reading pauses
// this long with the pipe out of epoll, and the pipe fills meanwhile; a turn
// that finds nothing goes back to waiting for readiness.
constexpr auto kLargeOutputPause = std::chrono::milliseconds(1);

// Started once a run's output outlasts its first wake: once the child has
// ended, what is left of its group and its strays get the bound's time to
// close the output, then are killed, again each sweep while it stays open.
OwnedTask endWhatOutlivesTheChild(ChildRunner& runner, const Spawn& child) {
  // Most such runs are over by then, and cost no pidfd.
  co_await sleepFor(runner.loop, runner.shared.bounds.leftoverSweep);
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!pidfd.valid()) co_return;
  {
    Watch ended(runner.loop, pidfd.get());
    if (co_await ended.readable() != Wake::ready) co_return;
  }
  co_await sleepFor(runner.loop, runner.shared.bounds.groupAfterChild);
  for (;;) {
    child.killGroup();  // unreaped until the output ends, so its group's number is its own
    if (runner.shared.strays.end() > 0) runner.leftovers.leaveStrays();
    co_await sleepFor(runner.loop, runner.shared.bounds.leftoverSweep);
  }
}

Async<Result<Reading>> readToEnd(ChildRunner& runner, int fd, OutputTarget& output, Alarm* abandon,
                                 Spawn& child, bool endFirst) {
  EventLoop& loop = runner.loop;
  const RunnerBounds& bounds = runner.shared.bounds;
  std::optional<Watch> watch;
  LargePipe largePipe(runner.shared);
  // A run abandoned already ends at the first wait.
  if (abandon != nullptr && abandon->expired()) endFirst = false;
  Alarm patience(loop);
  if (endFirst) patience.expireAfter(bounds.endPatience);
  // Nothing is in the pipe before the child's exec: the first turn waits.
  bool waitFirst = true;
  int waits = 0;
  OwnedTask outlivers;
  for (;;) {
    if (waitFirst) {
      if (++waits == 2) outlivers = endWhatOutlivesTheChild(runner, child);
      if (!watch) watch.emplace(loop, fd);
      Watch::Awaiter turn = endFirst ? watch->ended(&patience) : watch->readable(abandon);
      const Wake wake = co_await turn;
      if (wake == Wake::failed) co_return failure<Reading>(sysError("epoll_ctl", watch->error()));
      // Out of patience, the end-first wait goes on to read what is there.
      if (wake == Wake::timedOut && !endFirst) co_return success(Reading::abandoned);
      // Done with: a longer reading is not woken by it later.
      patience.cancel();
      endFirst = false;
    }
    waitFirst = true;
    int err = 0;
    const size_t before = output.size();
    const Drained step = drain(fd, output, watch && watch->hungUp(), bounds, err);
    // Its stack back to the spares as soon as the child has exec'd.
    child.settleIfReported();
    if (output.size() >= kDefaultPipeBytes) largePipe.enlargeOnce(fd);
    if (step == Drained::end) co_return success(Reading::ended);
    if (step == Drained::overCap) co_return success(Reading::overCap);
    if (step == Drained::failed) co_return failure<Reading>(sysError("read", err));
    if (abandon != nullptr && abandon->expired()) co_return success(Reading::abandoned);
    if (step == Drained::budgetUsed) {
      co_await sleepFor(loop, std::chrono::milliseconds(0));
      waitFirst = false;
    } else if (largePipe.held() && output.size() > before) {
      watch.reset();
      co_await sleepFor(loop, kLargeOutputPause);
      waitFirst = false;
    }
  }
}

// 1 when reaped (status filled), 0 while it runs, -1 on failure (errno).
// What is left of its group is killed first, while the child's number, and so
// the group's, cannot have been reused.
int tryReap(const Spawn& child, int& status) {
  siginfo_t ended{};
  if (waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      ended.si_pid == child.pid()) {
    kill(-child.pid(), SIGKILL);
  }
  const pid_t got = child.shared().groups.reap(child.pid(), status, WNOHANG);
  if (got == child.pid()) return 1;
  return got == 0 ? 0 : -1;
}

// Kills the child once, when `abandon` has expired.
void killIfAbandoned(const Spawn& child, Alarm*& abandon) {
  if (abandon == nullptr || !abandon->expired()) return;
  child.killGroup();
  abandon = nullptr;
}

// Without a pidfd to watch the child is still reaped, by looking again after
// growing pauses, without blocking the thread.
Async<Result<int>> pollExit(EventLoop& loop, const Spawn& child, Alarm* abandon) {
  const RunnerBounds& bounds = child.shared().bounds;
  auto pause = bounds.exitPollFirst;
  for (;;) {
    co_await sleepFor(loop, pause);
    pause = std::min(pause * 2, bounds.exitPollMost);
    killIfAbandoned(child, abandon);
    int status = 0;
    int found = tryReap(child, status);
    if (found < 0) co_return failure<int>(sysError("waitpid", errno));
    if (found > 0) co_return success(status);
  }
}

// Waits for the child to end and reaps it; its wait status. An `abandon`
// that expires meanwhile kills it. Nearly always the child has ended by the
// end of its output, so a pidfd is opened only for one that has not: the
// child is unreaped, so its pid cannot have been reused.
Async<Result<int>> awaitExit(EventLoop& loop, const Spawn& child, Alarm* abandon) {
  killIfAbandoned(child, abandon);
  int status = 0;
  int found = tryReap(child, status);
  if (found < 0) co_return failure<int>(sysError("waitpid", errno));
  if (found > 0) co_return success(status);
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
  if (pidfd.get() < 0) co_return co_await pollExit(loop, child, abandon);
  Watch watch(loop, pidfd.get());
  for (;;) {
    const Wake wake = co_await watch.readable(abandon);
    if (wake == Wake::failed) co_return co_await pollExit(loop, child, abandon);
    killIfAbandoned(child, abandon);
    found = tryReap(child, status);
    if (found < 0) co_return failure<int>(sysError("waitpid", errno));
    if (found > 0) co_return success(status);
  }
}

// Until the child is reaped: a run destroyed before then kills the child's
// group and leaves the child to the runner's leftovers.
class UnreapedChild {
 public:
  UnreapedChild(LeftoverChildren& leftovers, const Spawn& child)
      : leftovers_(leftovers), child_(child) {}
  UnreapedChild(const UnreapedChild&) = delete;
  UnreapedChild& operator=(const UnreapedChild&) = delete;
  ~UnreapedChild() {
    if (reaped_) return;
    child_.killGroup();
    leftovers_.leaveUnreaped(child_.pid());
  }
  void markReaped() { reaped_ = true; }

 private:
  LeftoverChildren& leftovers_;
  const Spawn& child_;
  bool reaped_ = false;
};

}  // namespace

Async<Error> runCombined(ChildRunner& runner, HostCommand cmd, const RunLimits& limits,
                         const OutputSink& sink, Alarm* abandon) {
  Result<std::string> path = findExecutable(cmd.name);
  if (!path.ok()) co_return std::move(path.err);
  UniqueFd ownNull;
  Result<int> null = nullDeviceFor(runner.shared, ownNull);
  if (!null.ok()) co_return std::move(null.err);
  Result<OutputPipe> pipe = makeOutputPipe();
  if (!pipe.ok()) co_return std::move(pipe.err);
  Spawn child(runner, path.value, cmd, null.value, pipe.value.writing.get());
  Error startErr = child.start();
  // Only the child's copies are left, so the output ends when the child and
  // whatever it started are done with it.
  ownNull.reset();
  pipe.value.writing.reset();
  if (startErr) co_return startErr;
  UnreapedChild unreaped(runner.leftovers, child);
  OutputTarget output(runner, limits.maxOutputBytes, sink);
  const bool endFirst = awaitEndFirst(pipe.value.reading.get(), runner.lastOutputs.of(cmd.name));
  Result<Reading> read =
      co_await readToEnd(runner, pipe.value.reading.get(), output, abandon, child, endFirst);
  if (read.ok() && read.value != Reading::abandoned) {
    runner.lastOutputs.note(cmd.name, output.size());
  }
  if (read.ok() && read.value == Reading::overCap) child.killGroup();
  // Closed before the wait, so a child still writing after a read failure
  // gets a broken pipe instead of blocking for ever.
  pipe.value.reading.reset();
  Result<int> status = co_await awaitExit(runner.loop, child, abandon);
  unreaped.markReaped();
  // What left the group is ended by the loop's next sweep, with what every run
  // ended meanwhile left; killed ones are reaped by the sweeps after it.
  runner.leftovers.leaveStrays();
  // A failed wait leaves the stack to the runner's leftovers instead.
  Error execErr = status.ok() ? child.execError() : Error{};
  if (execErr) co_return execErr;
  if (!read.ok()) co_return std::move(read.err);
  if (read.value == Reading::overCap) co_return Error{"output too large"};
  if (!status.ok()) co_return std::move(status.err);
  co_return waitStatusError(status.value);
}
