/*
 * Keeps one entry per program name in a short list searched from the front; once it is full, note
 * overwrites entries in turn.
 */
#include "runner/last_output.h"

std::optional<size_t> LastOutputSizes::of(std::string_view program) const {
  for (const Entry& entry : entries_) {
    if (entry.program == program) return entry.bytes;
  }
  return std::nullopt;
}

void LastOutputSizes::note(std::string_view program, size_t bytes) {
  for (Entry& entry : entries_) {
    if (entry.program == program) {
      entry.bytes = bytes;
      return;
    }
  }
  if (entries_.size() < kept_) {
    entries_.push_back(Entry{std::string(program), bytes});
  } else if (kept_ > 0) {
    // With two kept, noting A, B, C leaves C, B. Noting a known program does not renew its turn.
    entries_[nextReplaced_] = Entry{std::string(program), bytes};
    nextReplaced_ = (nextReplaced_ + 1) % kept_;
  }
}
