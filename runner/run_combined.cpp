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
#include <utility>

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

}  // namespace

CombinedRun::CombinedRun(ChildRunner& runner, HostCommand cmd, const RunLimits& limits,
                         Alarm* abandon)
    : runner_(runner),
      cmd_(std::move(cmd)),
      cap_(limits.maxOutputBytes),
      abandon_(abandon),
      patience_(runner.loop),
      largePipe_(runner.shared.largePipes) {}

// Until the child is reaped: its group killed, the child left to the runner.
CombinedRun::~CombinedRun() {
  outlivers_.reset();
  if (!started_ || reaped_) return;
  child_->killGroup();
  runner_.leftovers.leaveUnreaped(child_->pid());
}

Error CombinedRun::start() {
  Result<std::string> path = findExecutable(cmd_.name);
  if (!path.ok()) return std::move(path.err);
  path_ = std::move(path.value);
  UniqueFd ownNull;
  Result<int> null = nullDeviceFor(runner_.shared, ownNull);
  if (!null.ok()) return std::move(null.err);
  Result<OutputPipe> pipe = makeOutputPipe();
  if (!pipe.ok()) return std::move(pipe.err);
  child_.emplace(runner_, path_, cmd_, null.value, pipe.value.writing.get());
  Error startErr = child_->start();
  // Only the child's copies are left, so the output ends when the child and
  // whatever it started are done with it.
  ownNull.reset();
  pipe.value.writing.reset();
  if (startErr) return startErr;
  started_ = true;
  output_ = std::move(pipe.value.reading);
  endFirst_ = awaitEndFirst(output_.get(), runner_.lastOutputs.of(cmd_.name));
  // A run abandoned already ends at the first wait.
  if (abandon_ != nullptr && abandon_->expired()) endFirst_ = false;
  if (endFirst_) patience_.expireAfter(runner_.shared.bounds.endPatience);
  return Error{};
}

Async<std::optional<std::string_view>> CombinedRun::next() {
  if (!started_ && !over_) {
    readErr_ = start();
    over_ = static_cast<bool>(readErr_);
  }
  // A refusal ends the reading before anything else.
  if (refused_ && !over_) endTurn(Turn::overCap);
  while (!over_) {
    if (readsLeft_ == 0) {
      co_await beginTurn();
    } else if (std::optional<std::string_view> piece = readOnce()) {
      co_return piece;
    }
  }
  co_return std::nullopt;
}

// What comes between turns (runner/runner_bounds.h): a yield after a full
// one, the large-output pause, or a wait for the pipe.
Async<void> CombinedRun::beginTurn() {
  EventLoop& loop = runner_.loop;
  if (waits_ > 0) {
    if (abandon_ != nullptr && abandon_->expired()) {
      endReading(Reading::abandoned);
      co_return;
    }
    waitFirst_ = true;
    if (lastTurn_ == Turn::budgetUsed) {
      co_await sleepFor(loop, std::chrono::milliseconds(0));
      waitFirst_ = false;
    } else if (largePipe_.held() != 0 && given_ > turnStart_) {
      watch_.reset();
      co_await sleepFor(loop, kLargeOutputPause);
      waitFirst_ = false;
    }
  }
  if (waitFirst_) {
    if (++waits_ == 2) outlivers_ = endWhatOutlivesTheChild(runner_, *child_);
    if (!watch_) watch_.emplace(loop, output_.get());
    Watch::Awaiter turn = endFirst_ ? watch_->ended(&patience_) : watch_->readable(abandon_);
    const Wake wake = co_await turn;
    if (wake == Wake::failed) {
      readErr_ = sysError("epoll_ctl", watch_->error());
      endReading(Reading::ended);
      co_return;
    }
    // Out of patience, the end-first wait goes on to read what is there.
    if (wake == Wake::timedOut && !endFirst_) {
      endReading(Reading::abandoned);
      co_return;
    }
    // Done with: a longer reading is not woken by it later.
    patience_.cancel();
    endFirst_ = false;
  }
  readsLeft_ = runner_.shared.bounds.readsPerTurn;
  turnStart_ = given_;
  turnEnd_ = given_ + runner_.shared.bounds.bytesPerTurn;
}

// One read, straight into the runner's buffer, which stays mapped from run to
// run, so a large output costs no fresh pages here. Runs on one loop share it:
// each piece is taken before the next read of any run. Once every writer is
// gone, a read that leaves room has taken all there will be.
std::optional<std::string_view> CombinedRun::readOnce() {
  // As much as a large pipe holds, so each read can empty it.
  const auto readBytes = static_cast<size_t>(runner_.shared.bounds.largePipeBytes);
  std::unique_ptr<char[]>& buffer = runner_.readBuffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(readBytes);
  const size_t room = std::min(readBytes, cap_ - given_);
  const bool writersGone = watch_ && watch_->hungUp();
  // At the cap one more byte tells an output of exactly the cap from a
  // larger one.
  char probe = 0;
  const ssize_t n =
      room == 0 ? read(output_.get(), &probe, 1) : read(output_.get(), buffer.get(), room);
  --readsLeft_;
  if (n > 0 && room == 0) {
    endTurn(Turn::overCap);
  } else if (n > 0) {
    given_ += static_cast<size_t>(n);
    if (writersGone && static_cast<size_t>(n) < room) {
      endTurn(Turn::end);
    } else if (readsLeft_ == 0 || given_ >= turnEnd_) {
      endTurn(Turn::budgetUsed);
    }
    return std::string_view(buffer.get(), static_cast<size_t>(n));
  } else if (n == 0) {
    endTurn(Turn::end);
  } else if (errno == EAGAIN) {
    endTurn(Turn::wouldBlock);
  } else if (errno != EINTR) {
    readErr_ = sysError("read", errno);
    endTurn(Turn::failed);
  } else if (readsLeft_ == 0) {
    endTurn(Turn::budgetUsed);
  }
  return std::nullopt;
}

void CombinedRun::endTurn(Turn how) {
  readsLeft_ = 0;
  lastTurn_ = how;
  // Its stack back to the spares as soon as the child has exec'd.
  child_->settleIfReported();
  if (given_ >= kDefaultPipeBytes) enlargePipeOnce();
  if (how == Turn::end || how == Turn::failed) endReading(Reading::ended);
  if (how == Turn::overCap) endReading(Reading::overCap);
}

// Once per run. Past pipe-max-size, or without room under the soft limit,
// the pipe keeps its size.
void CombinedRun::enlargePipeOnce() {
  if (triedLargePipe_) return;
  triedLargePipe_ = true;
  if (largePipe_.set(1) &&
      fcntl(output_.get(), F_SETPIPE_SZ, runner_.shared.bounds.largePipeBytes) < 0) {
    largePipe_.set(0);
  }
}

Async<Error> CombinedRun::finish() {
  while (co_await next()) {
  }
  if (!started_) co_return readErr_;
  if (refused_) reading_ = Reading::overCap;
  const bool readOk = !readErr_;
  if (readOk && reading_ != Reading::abandoned) runner_.lastOutputs.note(cmd_.name, given_);
  if (readOk && reading_ == Reading::overCap) child_->killGroup();
  // The reading's own are done with.
  outlivers_.reset();
  watch_.reset();
  patience_.cancel();
  largePipe_.set(0);
  // Closed before the wait, so a child still writing after a read failure
  // gets a broken pipe instead of blocking for ever.
  output_.reset();
  Result<int> status = co_await awaitExit(runner_.loop, *child_, abandon_);
  reaped_ = true;
  // What left the group is ended by the loop's next sweep, with what every run
  // ended meanwhile left; killed ones are reaped by the sweeps after it.
  runner_.leftovers.leaveStrays();
  // A failed wait leaves the stack to the runner's leftovers instead.
  Error execErr = status.ok() ? child_->execError() : Error{};
  child_.reset();
  if (execErr) co_return execErr;
  if (!readOk) co_return readErr_;
  if (reading_ == Reading::overCap) co_return Error{"output too large"};
  if (!status.ok()) co_return std::move(status.err);
  co_return waitStatusError(status.value);
}
