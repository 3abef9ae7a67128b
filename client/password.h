#pragma once
// Reads the password for create_user from standard input, so that it never has
// to be an argument that other users could read in the process list. From a
// pipe or file: the first line. At a terminal: asked for as passwd does, with a
// prompt on standard error and echo off until the line is in.

#include <string>

#include "base/error.h"

// Everything up to the first line feed, or up to the end when there is none.
Result<std::string> readPasswordLine(int fd);

// The password from `in`: at a terminal, "Password: " goes to `prompt`, echo is
// off while the line is typed (restored on every path, a SIGINT, SIGTERM, SIGHUP
// or SIGQUIT meanwhile included) and the unechoed line feed is written after it.
// An empty line, or none at all, is no password: "no password on standard input".
Result<std::string> readPassword(int in, int prompt);
