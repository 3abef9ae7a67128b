#pragma once
// How many event loops (one thread each) the service runs: one per core the
// process may run on, at most 8, at least 1.

unsigned loopThreadCount();

// The cores the process may run on (0 when even that cannot be told).
unsigned usableCores();
