#pragma once
// The stack a child runs on from its clone until its exec, beside the thread
// that spawned it. Each thread keeps a few given back for its next spawns:
// mapping and unmapping one per spawn costs a TLB flush on every CPU the
// service runs on.

#include "base/error.h"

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

  // The highest address: stacks grow down.
  char* top() const;
  // What lies below top() up to the guard page.
  static unsigned long usableBytes();
  // Leaves it mapped and out of use, for a child that may still run on it.
  void forget() { base_ = nullptr; }

 private:
  explicit ChildStack(void* base) : base_(base) {}
  void giveBack();

  void* base_ = nullptr;
};
