#pragma once
// The signals the service handles itself. Dispositions are inherited through
// exec, so they are set first thing rather than assumed; the stop signals are
// blocked before any thread starts and read from one signalfd instead.

#include "base/error.h"

// SIGPIPE ignored: a write to a peer or a log reader that has gone is then an
// error value, not the end of the service (its children get the default back
// from the runner). SIGCHLD to the default: an inherited SIG_IGN would have the
// kernel reap every child itself, and no run could learn how its child ended.
void setOwnSignalDispositions();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and returns a close-on-exec signalfd reading them.
Result<int> stopSignalFd();
