#pragma once
// The child's half of a spawn, from clone to exec. Until its exec the child
// runs in the service's memory beside the thread that spawned it, so it
// touches only its own stack and its plan, and it makes raw system calls only:
// the C library's wrappers would store a failure in errno, which here is that
// thread's. Its file is built without sanitizers, whose state is the parent's.

#include <signal.h>

struct rlimit;
struct ExecReport;

// Where the runner has a clone of its own: where it was measured to pay, and
// the raw system calls of its child are written. Elsewhere every child is
// started through the C library (runner/portable_spawn.h).
#if defined(__x86_64__) && defined(__LP64__)
#define USERMGMT_OWN_CLONE 1
#else
#define USERMGMT_OWN_CLONE 0
#endif
constexpr bool kOwnClone = USERMGMT_OWN_CLONE != 0;

// The kernel's signal set, which is not the C library's: what raw signal
// calls take, in the child and around its clone. The C library counts one
// signal more than the kernel has (its _NSIG is the highest signal plus one).
struct KernelSigset {
  static constexpr int kSignals = _NSIG - 1;
  static constexpr int kWordBits = 8 * sizeof(unsigned long);
  unsigned long words[(kSignals + kWordBits - 1) / kWordBits];

  static KernelSigset none() { return KernelSigset{}; }
  static KernelSigset all() {
    KernelSigset set{};
    for (unsigned long& word : set.words) word = ~0UL;
    return set;
  }
};
constexpr long kSigsetBytes = sizeof(KernelSigset);
static_assert(kSigsetBytes * 8 == KernelSigset::kSignals, "the kernel takes exactly its own size");

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;
  int output;
  ExecReport* report;       // gets the errno when the child cannot exec
  const rlimit* fileLimit;  // the descriptor limit to put back, or null
  // Nonzero: the child shares the service's descriptor table at its clone and
  // first copies the descriptors below this into a table of its own, telling
  // the spawner through `report` (runner/own_clone/hand_over.h).
  int keepBelow;
  bool handlersCleared;  // the kernel reset every handled signal at the clone
};

// The clone entry; `plan` is a ChildPlan. Unless the kernel cleared the
// child's handlers, every signal must be blocked on entry. Returns only when
// the child could not exec, with its exit status.
int startChild(void* plan);

// Clones the caller into a child that shares its memory and runs
// startChild(plan) on the `stackBytes` below `stackTop`, with every handled
// signal at its default from its first instruction: no handler of ours can
// run in it, so no signal need be blocked around the clone. The kernel clears
// `plan.report->running` once the child has exec'd or exited. With
// `plan.keepBelow` the child shares the
// caller's descriptor table until it has taken a table of its own. The child's pid, or -errno:
// -ENOSYS or -EINVAL where the kernel does not offer this clone, and -ENOSYS or -EPERM where a
// system-call filter in front of it refuses clone3.
long cloneClearingHandlers(ChildPlan& plan, char* stackTop, unsigned long stackBytes);
