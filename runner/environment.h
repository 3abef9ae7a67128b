#pragma once
// The environment a child gets: the service's own, unchanged, except that a
// name occurring more than once keeps only its last value. Nothing is added.

#include <vector>

// Pointers into `env` (null-terminated like environ), null-terminated again.
std::vector<char*> childEnvironment(char* const* env);

// childEnvironment(environ), kept by one loop's runner and built again only
// when environ's entries have changed since; a spawn copies it, since a later
// call may build it again.
class ChildEnvironment {
 public:
  const std::vector<char*>& now();

 private:
  std::vector<char*> builtFrom_;
  std::vector<char*> built_;
};
