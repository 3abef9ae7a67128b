#include "service/descriptor_limit.h"

#include <sys/resource.h>

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A refusal leaves the inherited limit: fewer connections fit, nothing else changes.
  setrlimit(RLIMIT_NOFILE, &limit);
}
