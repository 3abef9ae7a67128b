#pragma once
// Request bytes buffered by all connections together, beyond a share that each
// connection may hold on its own. Without it, many connections each filling
// their own size cap could take all memory between them; a request within the
// free share never meets it, so small requests are served whatever others do.

#include <cstddef>

#include "base/shared_budget.h"

// The shared part is the budget itself.
class RequestBudget : public SharedBudget {
 public:
  RequestBudget(size_t freePerConnection, size_t shared)
      : SharedBudget(shared), freePerConnection_(freePerConnection) {}

  size_t freePerConnection() const { return freePerConnection_; }

 private:
  const size_t freePerConnection_;
};

// One connection's part of the budget, given back when it goes.
class BudgetClaim {
 public:
  explicit BudgetClaim(RequestBudget& budget) : budget_(budget) {}
  ~BudgetClaim() { budget_.release(claimed_); }
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;

  // Grows the claim to what `buffered` bytes need; false when the budget is spent.
  bool cover(size_t buffered);

 private:
  RequestBudget& budget_;
  size_t claimed_ = 0;
};
