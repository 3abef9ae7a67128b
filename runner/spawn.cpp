#include "runner/spawn.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/sys_error.h"
#include "runner/environment.h"
#include "runner/hand_over.h"
#include "runner/portable_spawn.h"

#if USERMGMT_OWN_CLONE
// The C library's clone under its other name: the sanitizers wrap `clone`
// with bookkeeping for a forked child, which in ours, sharing our memory,
// would corrupt their state.
extern "C" int __clone(  // NOLINT(bugprone-reserved-identifier): the library's own name
    int (*fn)(void*), void* stack, int flags, void* arg, ...);
#endif

namespace {

#if USERMGMT_OWN_CLONE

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
#endif

}  // namespace

Spawn::Spawn(ChildRunner& runner, const std::string& path, const HostCommand& cmd, int input,
             int output)
    : Spawn(runner.shared, &runner, path, cmd, input, output, runner.environment.now()) {}

Spawn::Spawn(RunnerShared& shared, const std::string& path, const HostCommand& cmd, int input,
             int output)
    : Spawn(shared, nullptr, path, cmd, input, output, childEnvironment(environ)) {}

Spawn::Spawn(RunnerShared& shared, ChildRunner* runner, const std::string& path,
             const HostCommand& cmd, int input, int output, std::vector<char*> env)
    : shared_(shared), runner_(runner), path_(path), env_(std::move(env)) {
  argv_.reserve(cmd.args.size() + 2);
  argv_.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& arg : cmd.args) argv_.push_back(const_cast<char*>(arg.c_str()));
  argv_.push_back(nullptr);
  const rlimit* fileLimit = shared.childDescriptorLimit ? &*shared.childDescriptorLimit : nullptr;
  plan_ = ChildPlan{path.c_str(), argv_.data(), env_.data(), input, output,
                    nullptr,      fileLimit,    0,           false};
}

Spawn::~Spawn() {
  if (settled_) return;
  if (runner_ != nullptr) {
    runner_->leftovers.leaveStack(std::move(stack_));
  } else {
    stack_.keepMapped();
  }
}

Error Spawn::start() {
  if (runner_ != nullptr) runner_->leftovers.sweep();
  const LibraryChild asked{path_.c_str(), argv_.data(), env_.data(),
                           plan_.input,   plan_.output, plan_.fileLimit};
#if USERMGMT_OWN_CLONE
  if (!shared_.ownCloneRefused.load(std::memory_order_relaxed)) {
    if (std::optional<Error> started = startOwnClone()) return std::move(*started);
    shared_.ownCloneRefused.store(true, std::memory_order_relaxed);
  }
#endif
  const LibrarySpawned child = spawnThroughLibrary(asked);
  if (child.pid < 0) return sysError("fork/exec " + path_, child.err);
  // As after our own clone; here only an emulator that makes vfork a fork
  // lets us get there before the child has made its group itself.
  setpgid(child.pid, child.pid);
  shared_.groups.add(child.pid);
  pid_ = child.pid;
  startErr_ = child.err;
  return {};
}

#if USERMGMT_OWN_CLONE
std::optional<Error> Spawn::startOwnClone() {
  Result<ChildStack> stack = runner_ != nullptr
                                 ? runner_->spares.take()
                                 : ChildStack::map(nullptr, shared_.bounds.childStackBytes);
  if (!stack.ok()) return Error::wrap("fork/exec " + path_, stack.err);
  ExecReport& report = stack.value.report();
  report = ExecReport{ExecReport::kStarted, 0};
  plan_.report = &report;
  HandOverSlots& slots = shared_.handOver;
  std::optional<HandOver> handOver =
      slots.worthIt(plan_.output) ? slots.take(plan_.input, plan_.output) : std::nullopt;
  if (handOver) {
    plan_.input = handOver->input();
    plan_.output = handOver->output();
    plan_.keepBelow = slots.keepBelow();
  }
  const pid_t pid = cloneChild(plan_, stack.value, shared_.kernelClearsHandlers);
  if (pid < 0 && isRefusal(errno)) return std::nullopt;
  if (pid < 0) return sysError("fork/exec " + path_, errno);
  // The child makes its group too, as its first step, but we may signal it
  // before the child has run at all: made from both sides, as shells do, the
  // group exists once we return, and a kill of it reaches whatever the child
  // goes on to start. EACCES once the child has exec'd, ESRCH once it has
  // gone: its own step made the group then.
  setpgid(pid, pid);
  shared_.groups.add(pid);
  if (handOver) awaitOwnTable(report, pid, shared_.bounds.ownTableWait);
  pid_ = pid;
  stack_ = std::move(stack.value);
  settled_ = false;
  return Error{};
}

#endif

bool Spawn::settleIfReported() {
  if (settled_) return true;
  if (__atomic_load_n(&stack_.report().running, __ATOMIC_ACQUIRE) != 0) return false;
  settleNow();
  return true;
}

Error Spawn::execError() {
  // Gone for certain now, even in the one case where the kernel leaves
  // `running` set: an exit that dumps core.
  if (!settled_) settleNow();
  return startError();
}

void Spawn::killGroup() const {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

Error Spawn::startError() const {
  if (startErr_ != 0) return sysError("fork/exec " + path_, startErr_);
  return {};
}

void Spawn::settleNow() {
  settled_ = true;
  startErr_ = __atomic_load_n(&stack_.report().execErrno, __ATOMIC_RELAXED);
  stack_ = ChildStack();
}

Result<UniqueFd> openNullDevice() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure<UniqueFd>(sysError("open /dev/null", errno));
  return success(UniqueFd(fd));
}

Result<int> nullDeviceFor(const RunnerShared& shared, UniqueFd& own) {
  if (const int kept = shared.handOver.keptNullDevice(); kept >= 0) return success(kept);
  Result<UniqueFd> opened = openNullDevice();
  if (!opened.ok()) return failure<int>(std::move(opened.err));
  own = std::move(opened.value);
  return success(own.get());
}
