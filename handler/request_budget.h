#pragma once
// Request bytes buffered by all connections together, beyond a share that each
// connection may hold on its own. Without it, many connections each filling
// their own size cap could take all memory between them; a request within the
// free share never meets it, so small requests are served whatever others do.

#include <atomic>
#include <cstddef>

class RequestBudget {
 public:
  RequestBudget(size_t freePerConnection, size_t shared)
      : freePerConnection_(freePerConnection), shared_(shared) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  size_t freePerConnection() const { return freePerConnection_; }
  // Takes `bytes` more of the shared part; false, taking nothing, when they do not fit.
  bool claim(size_t bytes);
  void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const size_t freePerConnection_;
  const size_t shared_;
  std::atomic<size_t> used_{0};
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
