#include "base/shared_budget.h"

bool SharedBudget::claim(size_t n) {
  const size_t limit = limit_.load(std::memory_order_relaxed);
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit || n > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}
