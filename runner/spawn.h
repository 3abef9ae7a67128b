#pragma once
// Starts one child without forking the service (posix_spawn): the found file
// with argv[0] the bare name, the environment and working directory unchanged,
// `input` on 0 and `output` on 1 and 2 and no other descriptor, the broken-pipe
// signal at its default action and no signal blocked.

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runner/host_command.h"

// Any failure to start reads "fork/exec <path>: <description>".
Result<pid_t> spawnChild(const std::string& path, const HostCommand& cmd, int input, int output);

// The null device, close-on-exec, for reading and writing.
Result<UniqueFd> openNullDevice();
