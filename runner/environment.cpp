#include "runner/environment.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

std::vector<char*> childEnvironment(char* const* env) {
  size_t count = 0;
  while (env[count] != nullptr) ++count;
  // Walk from the back so the last occurrence of a name is the one kept, then
  // restore the original order of the kept entries.
  std::unordered_set<std::string_view> seen;
  std::vector<char*> kept;
  kept.reserve(count + 1);
  for (size_t i = count; i-- > 0;) {
    std::string_view entry = env[i];
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(env[i]);
  }
  std::reverse(kept.begin(), kept.end());
  kept.push_back(nullptr);
  return kept;
}

const std::vector<char*>& ChildEnvironment::now() {
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  if (built_.empty() ||
      !std::equal(builtFrom_.begin(), builtFrom_.end(), environ, environ + count)) {
    builtFrom_.assign(environ, environ + count);
    built_ = childEnvironment(environ);
  }
  return built_;
}
