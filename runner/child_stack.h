#pragma once
// The stack a child runs on from its clone until its exec, beside the thread
// that spawned it. Each thread keeps a few given back for its next spawns:
// mapping and unmapping one per spawn costs a TLB flush on every CPU the
// service runs on.

#include "base/error.h"

// What the child leaves its spawner, in the top bytes of its stack's mapping,
// memory the two share until the exec. The spawner sets `running` to
// kStarted; the kernel clears it (CLONE_CHILD_CLEARTID, with a futex wake)
// the moment the child execs or exits and so leaves this memory. A child that
// shared the spawner's descriptor table sets kOwnTable once it has its own. A
// failed exec stores its errno first.
struct ExecReport {
  static constexpr int kStarted = 1;
  static constexpr int kOwnTable = 2;
  int running;
  int execErrno;
};

class ChildStack {
 public:
  // One of this thread's spares, or a fresh one; a failure is the bare
  // description of its cause.
  static Result<ChildStack> take();

  ChildStack() = default;
  ChildStack(ChildStack&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }
  ChildStack& operator=(ChildStack&& other) noexcept;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Back to this thread's spares. Only once no child runs on it any more.
  ~ChildStack() { giveBack(); }

  // The highest address of the stack, just below the report: stacks grow down.
  char* top() const;
  // What lies below top() up to the guard page.
  static unsigned long usableBytes();
  ExecReport& report() const;

 private:
  explicit ChildStack(void* base) : base_(base) {}
  void giveBack();

  void* base_ = nullptr;
};
