/*
 * Takes from a shared count without a lock, retrying when another thread changed it.
 */
#include "base/shared_budget.h"

bool SharedBudget::claim(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow that used + n could have.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}
