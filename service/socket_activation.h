#pragma once
// A listening socket handed over by a service manager, as sd_listen_fds(3)
// describes: LISTEN_PID names this process and LISTEN_FDS=1 puts the socket on
// descriptor 3. Checked before use, since serving the wrong descriptor would
// fail later and more obscurely.

#include "base/error.h"

// The descriptor, close-on-exec and non-blocking; -1 when nothing was handed to
// this process. With LISTEN_PID naming this process, anything but one listening
// Unix stream socket is a failure: the manager's socket unit is wrong, and
// binding a socket of our own instead would hide that. LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES are removed from the environment either way, so that the
// programs the service runs never take them for their own. Called before the
// service opens anything, so that nothing of its own can be on 3.
Result<int> takeHandedOverListener();
