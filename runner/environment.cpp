#include "runner/environment.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

ChildEnvironment::ChildEnvironment(char* const* env) {
  size_t count = 0;
  while (env[count] != nullptr) ++count;
  // Walk from the back so the last occurrence of a name is the one kept, then
  // restore the original order of the kept entries.
  std::unordered_set<std::string_view> seen;
  for (size_t i = count; i-- > 0;) {
    std::string_view entry = env[i];
    if (seen.insert(entry.substr(0, entry.find('='))).second) entries_.emplace_back(entry);
  }
  std::reverse(entries_.begin(), entries_.end());
  pointers_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}
