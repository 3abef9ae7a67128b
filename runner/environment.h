#pragma once
// The environment a child gets: the service's own, unchanged, except that a
// name occurring more than once keeps only its last value. Nothing is added.

#include <vector>

// Pointers into `env` (null-terminated like environ), null-terminated again.
std::vector<char*> childEnvironment(char* const* env);
