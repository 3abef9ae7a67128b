#pragma once
// The one place that turns a system error number into text. Every system error
// in the service goes through here, so texts read alike everywhere.

#include <string>
#include <string_view>

#include "base/error.h"

// The C library's description with its first letter lower-cased when the second
// letter is lower case ("permission denied", "RFS specific error"); numbers
// without a description of their own (0, 41, 58 and 134 up) read "errno N".
std::string describeErrno(int number);

// "op: <description of number>", as in "bind: address already in use".
Error sysError(std::string_view op, int number);
