#pragma once
// The stack a child runs on from its clone until its exec, beside the thread
// that spawned it. Each loop's runner keeps a few given back for its next
// spawns: mapping and unmapping one per spawn costs a TLB flush on every CPU
// the service runs on.

#include <cstddef>
#include <vector>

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

class ChildStack;

// One loop's spare stacks of `bytes` each, at most `kept` of them; unmapped
// when it goes, so it must outlive every stack taken from it.
class StackSpares {
 public:
  // Room for every spare is made here, so that giving one back never allocates.
  StackSpares(size_t kept, size_t bytes) : kept_(kept), bytes_(bytes) { bases_.reserve(kept); }
  StackSpares(const StackSpares&) = delete;
  StackSpares& operator=(const StackSpares&) = delete;
  ~StackSpares();

  // A spare, or a fresh one; a failure is the bare description of its cause.
  Result<ChildStack> take();

 private:
  friend class ChildStack;
  void giveBack(void* base);

  std::vector<void*> bases_;
  size_t kept_;
  size_t bytes_;
};

class ChildStack {
 public:
  // A fresh stack of `bytes` (its guard page and the report aside), given
  // back to `home` when done with, or unmapped when `home` is null.
  static Result<ChildStack> map(StackSpares* home, size_t bytes);

  ChildStack() = default;
  ChildStack(ChildStack&& other) noexcept
      : base_(other.base_), home_(other.home_), bytes_(other.bytes_) {
    other.base_ = nullptr;
  }
  ChildStack& operator=(ChildStack&& other) noexcept;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Back to its spares. Only once no child runs on it any more.
  ~ChildStack() { giveBack(); }

  // For a stack a child may still be running on, which nobody can wait for
  // any more: it stays mapped, and unused, for good.
  void keepMapped() { base_ = nullptr; }

  // The highest address of the stack, just below the report: stacks grow down.
  char* top() const;
  // What lies below top() up to the guard page.
  unsigned long usableBytes() const;
  ExecReport& report() const;

 private:
  friend class StackSpares;
  ChildStack(void* base, StackSpares* home, size_t bytes)
      : base_(base), home_(home), bytes_(bytes) {}
  void giveBack();

  void* base_ = nullptr;
  StackSpares* home_ = nullptr;
  size_t bytes_ = 0;
};
