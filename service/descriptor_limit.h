#pragma once
// Raises the soft limit on open descriptors to the hard limit, so that the
// connection caps, not an inherited default such as 1024, decide how many
// connections can be open.

#include <sys/resource.h>

#include <optional>

// The limit it replaced, when it raised it.
std::optional<rlimit> raiseDescriptorLimit();
