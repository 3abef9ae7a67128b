#include "runner/last_output.h"

#include <array>
#include <string>

namespace {

constexpr size_t kProgramsKept = 8;

struct Entry {
  std::string program;
  size_t bytes = 0;
};

struct LastOutputs {
  std::array<Entry, kProgramsKept> entries;
  size_t used = 0;
  size_t nextReplaced = 0;

  Entry* find(std::string_view program) {
    for (size_t i = 0; i < used; ++i) {
      if (entries[i].program == program) return &entries[i];
    }
    return nullptr;
  }
};

thread_local LastOutputs lastOutputs;

}  // namespace

std::optional<size_t> lastOutputSize(std::string_view program) {
  const Entry* entry = lastOutputs.find(program);
  if (entry == nullptr) return std::nullopt;
  return entry->bytes;
}

void noteOutputSize(std::string_view program, size_t bytes) {
  Entry* entry = lastOutputs.find(program);
  if (entry == nullptr) {
    if (lastOutputs.used < kProgramsKept) {
      entry = &lastOutputs.entries[lastOutputs.used++];
    } else {
      entry = &lastOutputs.entries[lastOutputs.nextReplaced];
      lastOutputs.nextReplaced = (lastOutputs.nextReplaced + 1) % kProgramsKept;
    }
    entry->program = program;
  }
  entry->bytes = bytes;
}
