#pragma once
// One loop's runner: what its runs keep from one to the next, so that nothing
// of it hides in a thread-local. Made beside its loop by whoever makes the loop,
// passed down with it, and used on that loop's thread only; it goes before the
// loop and the shared part do.

#include <memory>

#include "loop/event_loop.h"
#include "runner/last_output.h"
#include "runner/leftover_children.h"
#include "runner/own_clone/child_stack.h"
#include "runner/runner_shared.h"

struct ChildRunner {
  ChildRunner(EventLoop& runsOn, RunnerShared& process)
      : loop(runsOn),
        shared(process),
        spares(process.bounds.spareStacks, process.bounds.childStackBytes),
        leftovers(runsOn, process.groups, process.strays, process.bounds.leftoverSweep),
        lastOutputs(process.bounds.programsKept) {}
  ChildRunner(const ChildRunner&) = delete;
  ChildRunner& operator=(const ChildRunner&) = delete;

  EventLoop& loop;
  RunnerShared& shared;
  StackSpares spares;  // the own clone's stacks, for this loop's spawns
  // After the spares, so that its stacks go back to them.
  LeftoverChildren leftovers;
  LastOutputSizes lastOutputs;
  // This loop's children started and not yet done with: while other loops
  // have some too, a loop with one lets the others take the next connections.
  uint32_t childrenUnderWay = 0;
  // What a run reads its output into, one read at a time: it stays mapped
  // from run to run, so a large output costs no fresh pages. Made at the first
  // run.
  std::unique_ptr<char[]> readBuffer;
};
