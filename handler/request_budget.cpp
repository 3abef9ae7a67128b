/*
 * Charges only bytes past the free share: 1100 buffered with 100 free needs 1000.
 */
#include "handler/request_budget.h"

bool coverRequest(Claim<SharedBudget>& claim, size_t buffered, size_t freePerConnection) {
  const size_t needed = buffered > freePerConnection ? buffered - freePerConnection : 0;
  return needed <= claim.held() || claim.set(needed);
}
