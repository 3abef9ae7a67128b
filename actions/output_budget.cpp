#include "actions/output_budget.h"

bool OutputClaim::set(size_t bytes) {
  if (bytes > held_ && budget_.asksBetween(held_, bytes)) budget_.followCurrent();
  if (bytes > held_ && !budget_.claim(bytes - held_)) return false;
  if (bytes < held_) budget_.release(held_ - bytes);
  held_ = bytes;
  return true;
}
