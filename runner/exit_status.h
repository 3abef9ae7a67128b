#pragma once
// Turns a child's wait status into the run's outcome: success for exit status
// 0, else "exit status N", "signal: <name>" or "signal N" (no name from 32 up),
// with " (core dumped)" when the child left a core image.

#include "base/error.h"

Error waitStatusError(int status);
