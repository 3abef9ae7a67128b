#include "service/loop_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace {

constexpr unsigned kMaxLoops = 8;

}  // namespace

unsigned loopThreadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&allowed))
                       : std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxLoops);
}
