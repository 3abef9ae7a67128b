#pragma once
// What runs leave behind when their coroutines are destroyed before their
// children are done: stacks the children may still be running on, and
// children not yet reaped. Kept by the loop's runner and settled without
// blocking, by its next spawns and by an alarm of its own while anything is
// left, so that a destroyed run never blocks its loop and never lets a stack
// be reused under a live child.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/live_groups.h"
#include "runner/own_clone/child_stack.h"
#include "runner/strays.h"

class LeftoverChildren {
 public:
  // Children are reaped through `groups`, which lists them until then.
  LeftoverChildren(EventLoop& loop, LiveGroups& groups, Strays& strays,
                   std::chrono::milliseconds sweepEvery)
      : loop_(loop), groups_(groups), strays_(strays), sweepEvery_(sweepEvery) {}
  LeftoverChildren(const LeftoverChildren&) = delete;
  LeftoverChildren& operator=(const LeftoverChildren&) = delete;
  // The last sweep: waits for each child left, which was killed when it was
  // left, so that none stays a zombie; a stack whose child never showed that
  // it left it stays mapped for good.
  ~LeftoverChildren();

  // Freed once its report shows the child past its exec or gone.
  void leaveStack(ChildStack stack);
  // A child that is ending (killed) or has exec'd; reaped by a later sweep.
  void leaveUnreaped(pid_t pid);

  // A run has ended: the next sweep ends its strays, and sweeps go on until
  // one finds none.
  void leaveStrays();

  // Gives back every left stack whose child is past its exec or gone, and
  // reaps every left child that has ended. Never blocks.
  void sweep();

  // Stacks and children still waiting.
  size_t count() const { return stacks_.size() + children_.size(); }

 private:
  void sweepSoon();
  OwnedTask sweepWhileLeft();

  EventLoop& loop_;
  LiveGroups& groups_;
  Strays& strays_;
  bool straysLeft_ = false;
  const std::chrono::milliseconds sweepEvery_;
  // Bounded by the runs this loop had at once: each leaves at most one of
  // each. A child that dumps core before its exec leaves `running` set, and
  // so its stack here, for good: memory it may have been running on is never
  // reused.
  std::vector<ChildStack> stacks_;
  std::vector<pid_t> children_;
  OwnedTask sweeper_;  // last, so that it goes first
};
