#pragma once
// The signals the service handles itself. Dispositions are inherited through
// exec, so they are set first thing rather than assumed; the stop signals are
// blocked first thing too, before any thread starts, and read from one
// signalfd once the service serves, so that a stop asked for at any moment
// of the start-up is an orderly one.

#include "base/error.h"

// SIGTERM, SIGINT and SIGHUP blocked in the calling thread, and so in every
// thread it starts afterwards. Until they are read they stay pending.
Error blockStopSignals();

// SIGPIPE ignored: a write to a peer or a log reader that has gone is then an
// error value, not the end of the service (its children get the default back
// from the runner). SIGCHLD to the default: an inherited SIG_IGN would have the
// kernel reap every child itself, and no run could learn how its child ended.
void setOwnSignalDispositions();

// A close-on-exec signalfd reading the stop signals, blocked already; one that
// came during the start-up is read at once.
Result<int> stopSignalFd();
