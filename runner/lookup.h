#pragma once
// Finds a host program along PATH, at every use: elements in order, an empty
// one meaning the current directory; the first candidate that exists, is not a
// directory and may be executed wins; one found through a relative element is
// refused. An empty or unset PATH finds nothing.

#include <string>
#include <string_view>

#include "base/error.h"

// Along the PATH of the service's environment.
Result<std::string> findExecutable(std::string_view name);

// Along `path` (nullptr: unset).
Result<std::string> findExecutableAlong(std::string_view name, const char* path);
