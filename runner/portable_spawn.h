#pragma once
// Starts one child through the C library alone: its vfork, then exec. The
// path on every target without a clone of the runner's own, and wherever the
// kernel or a filter in front of it refuses that clone (an emulator, a
// sandbox). The child gets what a child of the runner's own clone gets: the
// found file with the given argv, environment and working directory unchanged,
// `input` on 0 and `output` (made blocking) on 1 and 2 and no other
// descriptor, every handled signal and the broken-pipe signal at their
// defaults (other ignored signals stay ignored), no signal blocked, a process
// group of its own, and the descriptor limit asked for.
//
// Unlike that clone, this holds the calling thread until the child has
// exec'd or ended (a few hundred microseconds), and the child copies the
// service's whole descriptor table.

#include <sys/resource.h>
#include <sys/types.h>

// What a child is started with, whichever way.
struct ChildSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;
  int output;
  const rlimit* fileLimit;  // the descriptor limit to set, or null to keep ours
};

struct LibrarySpawned {
  pid_t pid;  // -1 when no child was made
  int err;    // why no child was made, or why it could not exec; 0 when it exec'd
};

// Returns once the child has exec'd or ended. A child that could not exec has
// exited with status 127 and is still to be reaped.
LibrarySpawned spawnThroughLibrary(const ChildSpec& child);
