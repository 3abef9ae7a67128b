#include "handler/request_budget.h"

bool RequestBudget::claim(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > shared_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetClaim::cover(size_t buffered) {
  size_t share = budget_.freePerConnection();
  size_t needed = buffered > share ? buffered - share : 0;
  if (needed <= claimed_) return true;
  if (!budget_.claim(needed - claimed_)) return false;
  claimed_ = needed;
  return true;
}
