#pragma once
// The runner's own bounds as the service sets them, each with its reason; the
// benchmarks measure the runner with the same.

#include <chrono>

#include "runner/runner_bounds.h"

inline constexpr RunnerBounds kRunnerBounds{
    // Pipe buffers count against root's pipe-user-pages-soft (64 MiB), shared
    // with every root process on the host: 16 pipes of 1 MiB take a quarter of
    // it at most, and each lets a large output be read a megabyte at a time.
    .largePipesAtOnce = 16,
    .largePipeBytes = 1024 * 1024,
    // A slot is held only from just before the clone to the child's first
    // system call, so 16 is twice the loops that can be there at once; each is
    // a descriptor kept from start-up. Below 1024 descriptors the usual copy
    // of the table costs little.
    .handOverSlots = 16,
    .handOverFrom = 1024,
    // The loop waits for that step, which takes until the child is first
    // scheduled; one stopped before it could run would otherwise hold the loop.
    .ownTableWait = std::chrono::seconds{1},
    // A small output then costs no wake of its own; a program whose output has
    // since outgrown the pipe blocks on it until then, and no longer.
    .endPatience = std::chrono::milliseconds{50},
    // About a millisecond of copying: a program that writes as fast as the loop
    // reads cannot keep the loop from its other connections for longer.
    .readsPerTurn = 16,
    .bytesPerTurn = 4 * 1024 * 1024,
    // Enough for the spawns one loop has between clone and exec at once.
    .spareStacks = 16,
    // The service runs three programs; a few more cost nothing.
    .programsKept = 8,
    // A pipeline's later programs end well before this once its first one
    // has (killed from outside, say); what a program left running in the
    // background must not hold the reply for ever.
    .groupAfterChild = std::chrono::seconds{5},
    // A left child was killed: it is reaped soon after, not at the next spawn only.
    .leftoverSweep = std::chrono::milliseconds{100},
};
