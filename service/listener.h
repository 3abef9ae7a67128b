#pragma once
// The service's listening socket: a Unix-domain stream socket bound to a path
// and listening, close-on-exec and non-blocking (every loop accepts from it).

#include <string>

#include "base/error.h"

// The listening descriptor, or "listen unix <path>: socket|bind|listen: <cause>".
// Nothing is removed before the bind: an existing file makes it fail.
Result<int> listenUnix(const char* path, int backlog);

// What a Unix socket is bound to, as the log names it: its path, "@name" for an
// abstract address (its zero bytes shown as "@" too), or "" for none; or
// "getsockname: <cause>".
Result<std::string> boundAddress(int fd);
