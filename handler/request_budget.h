#pragma once
// Request bytes buffered by all connections together, beyond a share that each
// connection may hold on its own. Without it, many connections each filling
// their own size cap could take all memory between them; a request within the
// free share never meets it, so small requests are served whatever others do.

#include <cstddef>

#include "base/claim.h"
#include "base/shared_budget.h"

// Grows `claim` to what `buffered` bytes need beyond the free share; false
// when the shared budget is spent. It never shrinks while the request is read.
bool coverRequest(Claim<SharedBudget>& claim, size_t buffered, size_t freePerConnection);
