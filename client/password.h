#pragma once
// Reads the password for create_user: the first line of a descriptor (standard
// input), without its line feed, so that it never has to be an argument that
// other users could read in the process list.

#include <string>

#include "base/error.h"

// Everything up to the first line feed, or up to the end when there is none.
Result<std::string> readPasswordLine(int fd);
