#pragma once
// The listen backlog: the host's own maximum from /proc/sys/net/core/somaxconn,
// or 128 when that file gives no usable number.

#include <string_view>

// The first number of the file's contents; 128 when there is none, it is 0,
// or it is 16777215 or more.
int backlogFromSomaxconn(std::string_view contents);

// Reads the file once; 128 when it cannot be read.
int readListenBacklog();
