#include "runner/own_clone/own_clone.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/sys_error.h"
#include "runner/own_clone/child_start.h"
#include "runner/own_clone/hand_over.h"
#include "runner/runner_shared.h"

#if USERMGMT_OWN_CLONE
// The C library's clone under its other name: the sanitizers wrap `clone`
// with bookkeeping for a forked child, which in ours, sharing our memory,
// would corrupt their state.
extern "C" int __clone(  // NOLINT(bugprone-reserved-identifier): the library's own name
    int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace {

// All of them, the C library's own included, so that none reaches the child
// before it has reset the handlers it copied from us. False, with errno, when
// the kernel refuses.
bool blockAllSignals(KernelSigset& old) {
  const KernelSigset all = KernelSigset::all();
  return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kSigsetBytes) == 0;
}

// Cannot fail where blockAllSignals() succeeded: the same size, and the set it read.
void restoreSignals(const KernelSigset& old) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kSigsetBytes);
}

// Where the kernel can clear the child's handlers at its birth, the child
// skips a system call per signal and the thread two; where it cannot (before
// Linux 5.5, or a filter that refuses clone3 as some containers have), the
// child starts with every signal blocked and resets the handlers itself.
pid_t cloneChild(ChildPlan& plan, ChildStack& stack, std::atomic<bool>& kernelClearsHandlers) {
  if (kernelClearsHandlers.load(std::memory_order_relaxed)) {
    const long pid = cloneClearingHandlers(plan, stack.top(), stack.usableBytes());
    if (pid >= 0) return static_cast<pid_t>(pid);
    if (pid != -ENOSYS && pid != -EINVAL && pid != -EPERM) {
      errno = static_cast<int>(-pid);
      return -1;
    }
    kernelClearsHandlers.store(false, std::memory_order_relaxed);
  }
  plan.handlersCleared = false;
  const int flags =
      CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD | (plan.keepBelow > 0 ? CLONE_FILES : 0);
  KernelSigset oldMask{};
  if (!blockAllSignals(oldMask)) return -1;
  const pid_t pid =
      __clone(startChild, stack.top(), flags, &plan, nullptr, nullptr, &plan.report->running);
  const int cloneErr = errno;
  restoreSignals(oldMask);
  errno = cloneErr;
  return pid;
}

// A child sharing our descriptor table copies what it needs as its very first
// step, so this is a short wait: the time until the child is first scheduled.
// A child held back a whole second (stopped before it could run, say) is
// killed; its exit ends the wait as well.
void awaitOwnTable(const ExecReport& report, pid_t pid, std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec patience{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
  const timespec* limit = &patience;
  while (__atomic_load_n(&report.running, __ATOMIC_ACQUIRE) == ExecReport::kStarted) {
    const long rc =
        syscall(SYS_futex, &report.running, FUTEX_WAIT, ExecReport::kStarted, limit, nullptr, 0);
    if (rc < 0 && errno == ETIMEDOUT) {
      kill(pid, SIGKILL);
      limit = nullptr;
    }
  }
}

// How the kernel, or a filter in front of it, says it does not offer our
// own clone: where it does not know it, or an emulator or a sandbox will not
// let a child share our memory.
bool isRefusal(int err) {
  return err == ENOSYS || err == EINVAL || err == EPERM;
}

}  // namespace

std::optional<Result<pid_t>> cloneOwnChild(RunnerShared& shared, StackSpares* spares,
                                           const ChildSpec& child, OwnCloneChild& into) {
  Result<ChildStack> stack =
      spares != nullptr ? spares->take() : ChildStack::map(nullptr, shared.bounds.childStackBytes);
  if (!stack.ok()) return failure<pid_t>(std::move(stack.err));
  ChildPlan& plan = into.plan;
  ExecReport& report = stack.value.report();
  report = ExecReport{ExecReport::kStarted, 0};
  plan = ChildPlan{child.path, child.argv,      child.envp, child.input, child.output,
                   &report,    child.fileLimit, 0,          false};
  HandOverSlots& slots = shared.ownClone.handOver;
  std::optional<HandOver> handOver =
      slots.worthIt(plan.output) ? slots.take(plan.input, plan.output) : std::nullopt;
  if (handOver) {
    plan.input = handOver->input();
    plan.output = handOver->output();
    plan.keepBelow = slots.keepBelow();
  }
  const pid_t pid = cloneChild(plan, stack.value, shared.ownClone.kernelClearsHandlers);
  if (pid < 0 && isRefusal(errno)) return std::nullopt;
  if (pid < 0) return failure<pid_t>(Error{describeErrno(errno)});
  // The child makes its group too, as its first step, but we may signal it
  // before the child has run at all: made from both sides, as shells do, the
  // group exists once we return, and a kill of it reaches whatever the child
  // goes on to start. EACCES once the child has exec'd, ESRCH once it has
  // gone: its own step made the group then.
  setpgid(pid, pid);
  shared.groups.add(pid);
  if (handOver) awaitOwnTable(report, pid, shared.bounds.ownTableWait);
  into.stack = std::move(stack.value);
  return success(pid);
}
#else
// Elsewhere as where the kernel refuses it: every child through the C library.
std::optional<Result<pid_t>> cloneOwnChild(RunnerShared&, StackSpares*, const ChildSpec&,
                                           OwnCloneChild&) {
  return std::nullopt;
}
#endif
