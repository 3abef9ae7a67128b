#pragma once
// The service's listening socket, the first of its start-up steps: one handed
// over by a service manager, checked before use; else one bound afresh at the
// path, after making sure no other instance serves there, with the host's own
// listen backlog.

#include <string>
#include <string_view>

#include "base/error.h"

// A listening socket handed over by a service manager, as sd_listen_fds(3)
// describes: LISTEN_PID names this process and LISTEN_FDS=1 puts the socket on
// descriptor 3. Checked before use, since serving the wrong descriptor would
// fail later and more obscurely.

// The descriptor, close-on-exec and non-blocking; -1 when nothing was handed to
// this process. With LISTEN_PID naming this process, anything but one listening
// Unix stream socket is a failure: the manager's socket unit is wrong, and
// binding a socket of our own instead would hide that. LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES are removed from the environment either way, so that the
// programs the service runs never take them for their own. Called before the
// service opens anything, so that nothing of its own can be on 3.
Result<int> takeHandedOverListener();

// Whether another instance serves at the socket path: a connect that is
// accepted, or that finds the listen queue full, means a live listener; a
// refusal or no file means none (a socket file left by an instance that ended
// is stale and may go).
bool someoneAccepts(const char* path);

// The listen backlog: the host's own maximum from /proc/sys/net/core/somaxconn,
// or 128 when that file gives no usable number.

// The first number of the file's contents; 128 when there is none, it is 0,
// or it is 16777215 or more.
int backlogFromSomaxconn(std::string_view contents);

// Reads the file once; 128 when it cannot be read.
int readListenBacklog();

// A socket bound afresh: a Unix-domain stream socket bound to a path and
// listening, close-on-exec and non-blocking (every loop accepts from it).

// The listening descriptor, or "listen unix <path>: socket|bind|listen: <cause>".
// Nothing is removed before the bind: an existing file makes it fail.
Result<int> listenUnix(const char* path, int backlog);

// What a Unix socket is bound to, as the log names it: its path, "@name" for an
// abstract address (its zero bytes shown as "@" too), or "" for none; or
// "getsockname: <cause>".
Result<std::string> boundAddress(int fd);
