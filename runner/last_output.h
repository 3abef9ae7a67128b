#pragma once
// The size of each program's last output on this thread: the best guess at the
// size of its next one. Programs are told apart by name; the service runs a
// fixed handful, and past that many the oldest entry makes way.

#include <cstddef>
#include <optional>
#include <string_view>

// Nothing until the program has given an output on this thread.
std::optional<size_t> lastOutputSize(std::string_view program);
void noteOutputSize(std::string_view program, size_t bytes);
