#pragma once
// How many event loops (one thread each) the service runs: one per core the
// process may run on, at most 8, at least 1.

unsigned loopThreadCount();
