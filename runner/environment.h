#pragma once
// The environment a child gets: the service's own, unchanged, except that a
// name occurring more than once keeps only its last value. Nothing is added.

#include <memory>
#include <vector>

// Pointers into `env` (null-terminated like environ), null-terminated again.
std::vector<char*> childEnvironment(char* const* env);

// childEnvironment(environ), kept per thread and built again only when
// environ's entries have changed since. Shared, so that a spawn keeps the
// array its child reads even if a later one builds a new array.
std::shared_ptr<const std::vector<char*>> childEnvironmentNow();
