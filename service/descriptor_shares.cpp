/*
 * Splits the descriptors still free under the limit between runs and connections, and counts the
 * open ones through /proc/self/fd.
 */
#include "service/descriptor_shares.h"

#include <dirent.h>

#include <algorithm>

DescriptorShares shareDescriptors(const DescriptorNeeds& needs) {
  const size_t taken = needs.held + needs.inHand;
  const size_t free = needs.limit > taken ? needs.limit - taken : 0;
  size_t runs = needs.runs;
  // With 191 free and 3 per run, 120 runs need 360, so they shrink to 95 / 3 = 31 and leave 98
  // connections.
  if (runs * needs.perRun > free / 2 && runs * needs.perRun + needs.connections > free) {
    runs = std::max<size_t>(1, free / 2 / needs.perRun);
  }
  const size_t forRuns = runs * needs.perRun;
  const size_t connections = free > forRuns ? free - forRuns : 0;
  return {static_cast<uint32_t>(runs), static_cast<uint32_t>(std::min<size_t>(
                                           needs.connections, std::max<size_t>(1, connections)))};
}

size_t openDescriptorCount() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count - 1;  // the directory's own
}
