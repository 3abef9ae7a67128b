#pragma once
// Starts one child through the C library: vfork, then exec. The child gets its
// argv and environment, our working directory, `input` on 0 and `output` (made
// blocking) on 1 and 2 and no other descriptor, handled signals and broken
// pipe at their defaults (other ignored ones stay ignored), no signal blocked,
// its own process group and the descriptor limit asked for. Holds the calling
// thread until the child has exec'd or ended.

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
