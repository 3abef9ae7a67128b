#pragma once
// The size of each program's last output on one loop: the best guess at the
// size of its next one. Programs are told apart by name; the service runs a
// fixed handful, and past `kept` of them the oldest entry makes way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LastOutputSizes {
 public:
  explicit LastOutputSizes(size_t kept) : kept_(kept) {}

  // Nothing until the program has given an output here.
  std::optional<size_t> of(std::string_view program) const;
  void note(std::string_view program, size_t bytes);

 private:
  struct Entry {
    std::string program;
    size_t bytes = 0;
  };
  std::vector<Entry> entries_;
  size_t kept_;
  size_t nextReplaced_ = 0;
};
