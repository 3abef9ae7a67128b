/*
 * Claims only growth beyond the free share: at share 100, cover(1100) claims 1000, cover(600)
 * nothing.
 */
#include "handler/request_budget.h"

bool BudgetClaim::cover(size_t buffered) {
  size_t share = budget_.freePerConnection();
  size_t needed = buffered > share ? buffered - share : 0;
  if (needed <= claimed_) return true;
  if (!budget_.claim(needed - claimed_)) return false;
  claimed_ = needed;
  return true;
}
