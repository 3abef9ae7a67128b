#pragma once
// Runs a program to its end with the given standard input, capturing its standard output and
// standard error apart. Bounded: a program still running at the deadline is killed.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ProgramRun {
  int status = -1;  // exit code, 128 + signal number, or -1 when it could not be started
  bool timedOut = false;
  std::string out;
  std::string err;
};

// argv[0] is the program's path. The environment is the test's own.
ProgramRun runProgram(const std::vector<std::string>& argv, std::string_view input = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace e2e
