#pragma once
// A host program to run: a bare name, looked up along PATH at every run, and
// its arguments. No shell is involved unless the program is one.

#include <string>
#include <vector>

struct HostCommand {
  std::string name;
  std::vector<std::string> args;
};
