#pragma once
// Memory that replies made of host programs' output hold, all connections
// together, from the first byte escaped until the reply has been sent. Each
// run's output is bounded on its own; without a bound in all, enough runs at
// once could take more than the host (or the service's unit) allows, and the
// kernel would end the service instead of a run failing.

#include <cstddef>

#include "base/shared_budget.h"

using OutputBudget = SharedBudget;

// One reply's part of the budget, given back when it goes.
class OutputClaim {
 public:
  explicit OutputClaim(OutputBudget& budget) : budget_(budget) {}
  ~OutputClaim() { budget_.release(held_); }
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  // Holds `bytes` in all from now on; false, holding what it held, when more
  // do not fit.
  bool set(size_t bytes);
  size_t held() const { return held_; }

 private:
  OutputBudget& budget_;
  size_t held_ = 0;
};
