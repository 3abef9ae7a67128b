#include "runner/own_clone/child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "runner/own_clone/child_stack.h"

#if USERMGMT_OWN_CLONE
namespace {

// A system call that leaves errno alone: the result, or -errno on failure.
long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

long arg(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's sigaction record, which is not the C library's.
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
long resetSignals(bool handlersCleared) {
  const KernelSigaction toDefault{};
  if (handlersCleared) return rawCall(SYS_rt_sigaction, SIGPIPE, arg(&toDefault), 0, kSigsetBytes);
  for (int sig = 1; sig <= KernelSigset::kSignals; ++sig) {
    KernelSigaction current{};
    if (long rc = rawCall(SYS_rt_sigaction, sig, 0, arg(&current), kSigsetBytes); rc != 0) {
      return rc;
    }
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
static_assert(sizeof(rlimit) == 16 && sizeof(rlimit::rlim_cur) == 8);

// 0, or the first failure as -errno.
long setUp(const ChildPlan& plan) {
  // A group of its own, so that one kill of the group reaches bash and every
  // program of its pipeline, not only the process we started.
  long rc = rawCall(SYS_setpgid, 0, 0);
  if (rc == 0) rc = resetSignals(plan.handlersCleared);
  if (rc == 0) rc = placeAt(plan.input, STDIN_FILENO);
  if (rc == 0) rc = placeAt(plan.output, STDOUT_FILENO);
  if (rc == 0) rc = placeAt(plan.output, STDERR_FILENO);
  // Programs expect a blocking output; the runner's pipe is made non-blocking
  // for its reading end. Both standard descriptors share this one.
  if (rc == 0) rc = rawCall(SYS_fcntl, STDOUT_FILENO, F_SETFL, 0);
  // Everything is close-on-exec already; this guards against a descriptor
  // that some library opened without it.
  if (rc == 0) rc = rawCall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (rc == 0 && plan.fileLimit != nullptr) {
    rc = rawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(plan.fileLimit), 0);
  }
  const KernelSigset none = KernelSigset::none();
  if (rc == 0) rc = rawCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, kSigsetBytes);
  return rc;
}

// Into a table of its own with only the numbers below `keepBelow`, before
// anything else: until then every change would be the service's too.
long takeOwnTable(const ChildPlan& plan) {
  long rc = rawCall(SYS_close_range, plan.keepBelow, ~0U, CLOSE_RANGE_UNSHARE);
  if (rc != 0) return rc;
  __atomic_store_n(&plan.report->running, ExecReport::kOwnTable, __ATOMIC_RELEASE);
  rawCall(SYS_futex, arg(&plan.report->running), FUTEX_WAKE, 1);
  return 0;
}

}  // namespace

int startChild(void* raw) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(raw);
  long rc = plan.keepBelow > 0 ? takeOwnTable(plan) : 0;
  if (rc == 0) rc = setUp(plan);
  if (rc == 0) rc = rawCall(SYS_execve, arg(plan.path), arg(plan.argv), arg(plan.envp));
  // Seen by the spawner once the exit has cleared `running`.
  __atomic_store_n(&plan.report->execErrno, static_cast<int>(-rc), __ATOMIC_RELAXED);
  return 127;
}

long cloneClearingHandlers(ChildPlan& plan, char* stackTop, unsigned long stackBytes) {
  plan.handlersCleared = true;
  clone_args args{};
  args.flags = CLONE_VM | CLONE_CLEAR_SIGHAND | CLONE_CHILD_CLEARTID |
               (plan.keepBelow > 0 ? CLONE_FILES : 0);
  args.child_tid = static_cast<__u64>(arg(&plan.report->running));
  args.exit_signal = SIGCHLD;
  args.stack = static_cast<__u64>(arg(stackTop - stackBytes));
  args.stack_size = stackBytes;
  // The child comes back from the system call on its own stack, where no
  // frame of ours exists: it calls the entry at once and exits with its
  // result. Both registers survive the system call.
  register long result asm("rax") = SYS_clone3;
  register long entry asm("r12") = reinterpret_cast<long>(&startChild);
  register long planArg asm("r13") = arg(&plan);
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %[plan], %%rdi\n\t"
      "call *%[entry]\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exitCall], %%eax\n\t"
      "syscall\n\t"
      "ud2\n"
      "1:"
      : "+r"(result)
      : "D"(&args),
        "S"(sizeof args), [entry] "r"(entry), [plan] "r"(planArg), [exitCall] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}
#endif
