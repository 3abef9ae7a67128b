#pragma once
// Test-only helpers of the runner's tests, beside the shared ones: a loop with
// a runner of its own, the bounds it runs with, and a check that every child
// was reaped.

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/test_support.h"
#include "loop/event_loop.h"
#include "loop/test_support.h"
#include "runner/child_runner.h"
#include "runner/runner_bounds.h"
#include "runner/runner_shared.h"

// The service's runner bounds, except a quicker sweep of leftovers; a test
// that needs small bounds changes the ones it needs.
inline RunnerBounds testRunnerBounds() {
  using namespace std::chrono_literals;
  return RunnerBounds{
      .largePipesAtOnce = 16,
      .largePipeBytes = 1024 * 1024,
      .handOverSlots = 16,
      .handOverFrom = 1024,
      .ownTableWait = 1s,
      .endPatience = 50ms,
      .readsPerTurn = 16,
      .bytesPerTurn = 4 * 1024 * 1024,
      .childStackBytes = 32 * 1024,
      .spareStacks = 16,
      .programsKept = 8,
      .groupAfterChild = 5s,
      .leftoverSweep = 10ms,
      .exitPollFirst = 1ms,
      .exitPollMost = 100ms,
  };
}

// The shared part for a test. A test binary built with
// USERMGMT_THROUGH_LIBRARY starts every child through the C library, as where
// the kernel refuses our own clone.
struct TestShared : RunnerShared {
  explicit TestShared(const RunnerBounds& limits = testRunnerBounds()) : RunnerShared(limits) {
#ifdef USERMGMT_THROUGH_LIBRARY
    ownClone.refused = true;
#endif
  }
};

// A loop, its runner, and a shared part of their own: nothing a test does
// reaches the next one through them.
struct TestRunner {
  explicit TestRunner(const RunnerBounds& bounds = testRunnerBounds())
      : shared(bounds), loop(newLoop()), runner(*loop, shared) {}

  TestShared shared;
  std::unique_ptr<EventLoop> loop;
  ChildRunner runner;
};

// Whether these tests run under an emulator, as a cross build's do: it renumbers the real-time
// signals that end a host program.
#ifdef USERMGMT_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// Every child this process started has been reaped.
inline bool noChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}
