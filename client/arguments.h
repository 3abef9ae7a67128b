#pragma once
// Turns usermgmtctl's command line into an Invocation: which request to send,
// where, and how to print the reply. A bad command line gives an error text
// meant for the user; the password never appears here (it comes from stdin).

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_path.h"

enum class Verb { help, version, getUsers, getSambaStatus, createUser };

struct Invocation {
  Verb verb = Verb::help;
  std::string socketPath{kSocketPath};
  bool raw = false;
  std::chrono::seconds timeout{30};  // for the reply; zero waits for ever
  std::string username;              // create_user only
  bool admin = false;                // create_user only
};

// args excludes the program name.
Result<Invocation> parseArguments(std::span<const char* const> args);

// The --help text: usage line, commands, options, exit statuses.
std::string_view usageText();

// The --version line, "usermgmtctl <version>".
std::string versionText();
