#pragma once
// What a run leaves behind when its coroutine is destroyed before its child
// is done: a stack the child may still be running on, and a child not yet
// reaped. Kept per thread and settled without blocking by the thread's next
// spawns, so that a destroyed run never blocks its loop and never lets a
// stack be reused under a live child.

#include <sys/types.h>

#include <cstddef>

#include "runner/child_stack.h"

// Freed once its report shows the child past its exec or gone.
void leaveStack(ChildStack stack);

// A child that is ending (killed) or has exec'd; reaped by a later sweep.
void leaveUnreaped(pid_t pid);

// Gives back every left stack whose child is past its exec or gone, and reaps
// every left child that has ended. Never blocks.
void sweepLeftovers();

// Stacks and children still waiting on this thread.
size_t leftoverCount();
