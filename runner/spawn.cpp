#include "runner/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/sys_error.h"
#include "loop/watch.h"
#include "runner/environment.h"
#include "runner/leftover_children.h"

// The C library's clone under its other name: the sanitizers wrap `clone`
// with bookkeeping for a forked child, which in ours, sharing our memory,
// would corrupt their state.
extern "C" int __clone(  // NOLINT(bugprone-reserved-identifier): the library's own name
    int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace {

std::optional<rlimit> childDescriptorLimit;

// All of them, the C library's own included, so that none reaches the child
// before it has reset the handlers it copied from us.
KernelSigset blockAllSignals() {
  const KernelSigset all = ~KernelSigset{0};
  KernelSigset old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kSigsetBytes);
  return old;
}

void restoreSignals(KernelSigset old) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kSigsetBytes);
}

// Cleared for good the first time the kernel refuses that clone.
std::atomic<bool> kernelClearsHandlers{true};

// Where the kernel can clear the child's handlers at its birth, the child
// skips a system call per signal and the thread two; where it cannot (before
// Linux 5.5, or a filter that refuses clone3 as some containers have), the
// child starts with every signal blocked and resets the handlers itself.
pid_t startClone(ChildPlan& plan, ChildStack& stack, int* pidfd) {
  if (kernelClearsHandlers.load(std::memory_order_relaxed)) {
    const long pid = cloneClearingHandlers(plan, stack.top(), ChildStack::usableBytes(), pidfd);
    if (pid >= 0) return static_cast<pid_t>(pid);
    if (pid != -ENOSYS && pid != -EINVAL && pid != -EPERM) {
      errno = static_cast<int>(-pid);
      return -1;
    }
    kernelClearsHandlers.store(false, std::memory_order_relaxed);
  }
  plan.handlersCleared = false;
  const int flags = CLONE_VM | SIGCHLD | (pidfd != nullptr ? CLONE_PIDFD : 0);
  const KernelSigset oldMask = blockAllSignals();
  const pid_t pid = __clone(startChild, stack.top(), flags, &plan, pidfd);
  const int cloneErr = errno;
  restoreSignals(oldMask);
  errno = cloneErr;
  return pid;
}

// With no descriptor left for a pidfd the child is started without one.
pid_t cloneChild(ChildPlan& plan, ChildStack& stack, int& pidfd) {
  pid_t pid = startClone(plan, stack, &pidfd);
  if (pid < 0 && (errno == EMFILE || errno == ENFILE)) {
    pidfd = -1;
    pid = startClone(plan, stack, nullptr);
  }
  return pid;
}

}  // namespace

Spawn::Spawn(const std::string& path, const HostCommand& cmd, int input, int output)
    : path_(path), env_(childEnvironment(environ)) {
  argv_.reserve(cmd.args.size() + 2);
  argv_.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& arg : cmd.args) argv_.push_back(const_cast<char*>(arg.c_str()));
  argv_.push_back(nullptr);
  const rlimit* fileLimit = childDescriptorLimit ? &*childDescriptorLimit : nullptr;
  plan_ = ChildPlan{path.c_str(), argv_.data(), env_.data(), input, output, -1, fileLimit, false};
}

Spawn::~Spawn() {
  if (!settled_) leaveStack(std::move(stack_), std::move(report_));
}

Error Spawn::start() {
  const std::string op = "fork/exec " + path_;
  sweepLeftovers();
  Result<ChildStack> stack = ChildStack::take();
  if (!stack.ok()) return Error::wrap(op, stack.err);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return sysError(op, errno);
  report_ = UniqueFd(ends[0]);
  const UniqueFd writing(ends[1]);  // after the clone, only the child's copy is left
  plan_.report = writing.get();
  int pidfd = -1;
  const pid_t pid = cloneChild(plan_, stack.value, pidfd);
  if (pid < 0) return sysError(op, errno);
  pid_ = pid;
  pidfd_ = UniqueFd(pidfd);
  stack_ = std::move(stack.value);
  settled_ = false;
  return {};
}

Async<Error> Spawn::execution(EventLoop& loop, Timer* abandon) {
  if (settled_) co_return startError();
  {
    Watch watch(loop, report_.get());
    while (!reportEnded()) {
      const Wake wake = co_await watch.readable(abandon);
      if (wake == Wake::timedOut || (abandon != nullptr && abandon->expired())) {
        killGroup();
        abandon = nullptr;
      } else if (wake == Wake::failed) {
        // epoll refused the pipe: look again after a pause instead.
        co_await sleepFor(loop, std::chrono::milliseconds(1));
      }
    }
  }
  settleNow();
  co_return startError();
}

bool Spawn::settleIfReported() {
  if (settled_) return true;
  if (!reportEnded()) return false;
  settleNow();
  return true;
}

Error Spawn::outcome() {
  if (!settled_) {
    pollfd ready{report_.get(), POLLIN, 0};
    while (!reportEnded()) poll(&ready, 1, -1);
    settleNow();
  }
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

bool Spawn::reportEnded() {
  for (;;) {
    int err = 0;
    const ssize_t n = read(report_.get(), &err, sizeof err);
    if (n == 0) return true;
    if (n > 0) {
      // A failed exec: the child runs on its stack until it has exited.
      startErr_ = err;
    } else if (errno == EAGAIN) {
      return false;
    } else if (errno != EINTR) {
      reportBroken_ = true;
      return true;
    }
  }
}

void Spawn::settleNow() {
  settled_ = true;
  // Not seen on a pipe of our own. Should it happen, the child is taken for
  // started, its output and exit tell the rest, and its stack, which it may
  // still be running on, is never reused.
  if (reportBroken_) stack_.forget();
  stack_ = ChildStack();
  report_.reset();
}

void setChildDescriptorLimit(const rlimit& limit) {
  childDescriptorLimit = limit;
}

Result<UniqueFd> openNullDevice() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure<UniqueFd>(sysError("open /dev/null", errno));
  return success(UniqueFd(fd));
}
