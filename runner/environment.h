#pragma once
// The environment every child gets: the process's own when this is made,
// except that a name occurring more than once keeps only its last value.
// Nothing is added. Made once at start-up, after the service has taken out
// the entries that are its own; the environment never changes after that.

#include <string>
#include <vector>

class ChildEnvironment {
 public:
  // From `env`, null-terminated like environ, copied.
  explicit ChildEnvironment(char* const* env);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // Null-terminated, for execve.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};
