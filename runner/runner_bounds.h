#pragma once
// The runner's bounds. Whoever makes the runner names each one with its reason
// (the service does, beside its other bounds), so that a test can run the
// runner with small ones.

#include <chrono>
#include <cstddef>

struct RunnerBounds {
  // Output pipes enlarged at once, process-wide, and the size they get: an
  // output that has outgrown the default pipe asks for one.
  int largePipesAtOnce;
  int largePipeBytes;
  // Hand-over slots, and the lowest free descriptor number from which a spawn
  // hands its child the descriptors it needs instead of a copy of the table.
  int handOverSlots;
  int handOverFrom;
  // A child that shares the descriptor table and has not taken its own by then
  // is killed.
  std::chrono::milliseconds ownTableWait;
  // The wait for the output's end alone, for a program whose last output was small.
  std::chrono::milliseconds endPatience;
  // A turn of reading one output ends after this many reads or bytes, so a
  // program that writes as fast as the loop reads cannot hold the loop.
  int readsPerTurn;
  size_t bytesPerTurn;
  // The stack a child of our own clone runs on until its exec.
  size_t childStackBytes;
  // Per loop: child stacks kept for the next spawns, and programs whose last
  // output size is kept.
  size_t spareStacks;
  size_t programsKept;
  // Once a run's first process has ended, what is left of its group (and its
  // strays) may hold the output open this long; then it is killed, and the
  // run ends with what was written and the first process's own status.
  std::chrono::milliseconds groupAfterChild;
  // How often a loop looks again at the children and stacks left by runs
  // ended mid-way, while any are left.
  std::chrono::milliseconds leftoverSweep;
  // Where no pidfd can be had, the child's end is looked for after a pause
  // that doubles from the first up to the most.
  std::chrono::milliseconds exitPollFirst;
  std::chrono::milliseconds exitPollMost;
};
