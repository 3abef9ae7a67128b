#include "service/descriptor_limit.h"

std::optional<rlimit> raiseDescriptorLimit() {
  rlimit inherited{};
  if (getrlimit(RLIMIT_NOFILE, &inherited) != 0 || inherited.rlim_cur >= inherited.rlim_max) {
    return std::nullopt;
  }
  rlimit raised = inherited;
  raised.rlim_cur = raised.rlim_max;
  // A refusal leaves the inherited limit: fewer connections fit, nothing else changes.
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::nullopt;
  return inherited;
}
