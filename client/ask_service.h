#pragma once
// One exchange with the service: connect to its Unix socket, send the request,
// read the reply up to the end of the stream. Every failure text names the
// socket, so the user sees which path could not be reached.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

// The reply's bytes exactly as received. A connection that ends, or is reset,
// before any byte arrived is a failure too ("no reply from PATH"), and so is a reply not
// whole within `timeout` from the start, connecting included ("no reply from
// PATH within N s"); a zero timeout waits for ever.
Result<std::string> askService(const std::string& socketPath, std::string_view request,
                               std::chrono::seconds timeout);
