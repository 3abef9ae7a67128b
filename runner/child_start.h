#pragma once
// The child's half of a spawn, from clone to exec. Until its exec the child
// runs in the service's memory beside the thread that spawned it, so it
// touches only its own stack and its plan, and it makes raw system calls only:
// the C library's wrappers would store a failure in errno, which here is that
// thread's. Its file is built without sanitizers, whose state is the parent's.

struct rlimit;

// The kernel's signal set, which is not the C library's: what raw signal
// calls take, in the child and around its clone.
using KernelSigset = unsigned long;
constexpr long kSigsetBytes = sizeof(KernelSigset);

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;
  int output;
  int report;               // the exec-status pipe: gets the errno when the child cannot exec
  const rlimit* fileLimit;  // the descriptor limit to put back, or null
};

// The clone entry; `plan` is a ChildPlan. Every signal must be blocked on
// entry. Returns only when the child could not exec, with its exit status.
int startChild(void* plan);
