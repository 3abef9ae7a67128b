/*
 * Sizes the set of event loops from the process's CPU affinity mask, or from the hardware count
 * when the mask cannot be read: 0 cores give 1 loop, 12 give 8.
 */
#include "service/loop_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace {

constexpr unsigned kMaxLoops = 8;

}  // namespace

unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0
             ? static_cast<unsigned>(CPU_COUNT(&allowed))
             : std::thread::hardware_concurrency();
}

unsigned loopThreadCount() {
  return std::clamp(usableCores(), 1u, kMaxLoops);
}
