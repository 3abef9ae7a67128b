#include "runner/child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A system call that leaves errno alone: the result, or -errno on failure.
long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the child's raw system calls are written for x86-64 and AArch64 only"
#endif
}

long arg(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's sigaction record, which is not the C library's.
constexpr int kSignals = 64;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  KernelSigset mask;
};

// A handler of the service's must never run here, in its memory; exec would
// reset handled signals anyway. Broken pipe goes to its default even when
// ignored, so that a pipeline in the child ends when its reader goes; other
// ignored signals stay ignored, as exec leaves them.
long resetSignals() {
  const KernelSigaction toDefault{};
  for (int sig = 1; sig <= kSignals; ++sig) {
    KernelSigaction current{};
    if (rawCall(SYS_rt_sigaction, sig, 0, arg(&current), kSigsetBytes) != 0) continue;
    if (current.handler == SIG_DFL || (current.handler == SIG_IGN && sig != SIGPIPE)) continue;
    long rc = rawCall(SYS_rt_sigaction, sig, arg(&toDefault), 0, kSigsetBytes);
    if (rc != 0) return rc;
  }
  return 0;
}

// A descriptor already in place keeps its close-on-exec flag through dup3;
// clear it instead.
long placeAt(int fd, int target) {
  if (fd == target) return rawCall(SYS_fcntl, fd, F_SETFD, 0);
  long rc = rawCall(SYS_dup3, fd, target, 0);
  return rc < 0 ? rc : 0;
}

// The kernel's prlimit64 takes the same two 64-bit fields.
static_assert(sizeof(rlimit) == 16);

// 0, or the first failure as -errno.
long setUp(const ChildPlan& plan) {
  long rc = resetSignals();
  if (rc == 0) rc = placeAt(plan.input, STDIN_FILENO);
  if (rc == 0) rc = placeAt(plan.output, STDOUT_FILENO);
  if (rc == 0) rc = placeAt(plan.output, STDERR_FILENO);
  // Everything is close-on-exec already; this guards against a descriptor
  // that some library opened without it. Marked rather than closed, so the
  // status pipe stays open until the exec itself.
  if (rc == 0) rc = rawCall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (rc == 0 && plan.fileLimit != nullptr) {
    rc = rawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(plan.fileLimit), 0);
  }
  const KernelSigset none = 0;
  if (rc == 0) rc = rawCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, kSigsetBytes);
  return rc;
}

}  // namespace

int startChild(void* raw) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(raw);
  long rc = setUp(plan);
  if (rc == 0) rc = rawCall(SYS_execve, arg(plan.path), arg(plan.argv), arg(plan.envp));
  const int err = static_cast<int>(-rc);
  rawCall(SYS_write, plan.report, arg(&err), sizeof err);
  return 127;
}
