#include "actions/output_budget.h"

bool OutputBudget::claim(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > bytes_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool OutputClaim::set(size_t bytes) {
  if (bytes > held_ && !budget_.claim(bytes - held_)) return false;
  if (bytes < held_) budget_.release(held_ - bytes);
  held_ = bytes;
  return true;
}
