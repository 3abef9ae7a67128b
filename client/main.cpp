// usermgmtctl: sends one request to usermgmtd and prints the reply's data.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "base/sys_error.h"
#include "client/arguments.h"
#include "client/ask_service.h"
#include "client/password.h"
#include "client/reply.h"
#include "client/request.h"

namespace {

// Writes by length, so the text needs no terminating NUL and may contain one.
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Hands the status back so that a caller can report and leave main in one return statement.
int fail(std::string_view text, int status) {
  print(stderr, "usermgmtctl: " + std::string(text) + "\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Invocation> inv = parseArguments(std::span<const char* const>(argv + 1, argc - 1));
  if (!inv.ok()) {
    print(stderr,
          "usermgmtctl: " + inv.err.text + "\nTry 'usermgmtctl --help' for more information.\n");
    return exitUsage;
  }
  // Answered before a password is asked for or a socket is opened, so both work without the
  // service.
  if (inv.value.verb == Verb::help || inv.value.verb == Verb::version) {
    print(stdout, inv.value.verb == Verb::help ? usageText() : versionText());
    return exitSuccess;
  }
  const std::string_view action = actionName(inv.value.verb);
  std::string password;
  if (inv.value.verb == Verb::createUser) {
    // The prompt goes to standard error, which keeps standard output for the reply. Typing time
    // does not count against the timeout, as askService starts its clock later.
    Result<std::string> line = readPassword(STDIN_FILENO, STDERR_FILENO);
    if (!line.ok()) return fail("--password-stdin: " + line.err.text, exitUsage);
    password = std::move(line.value);
  }
  Result<std::string> reply =
      askService(inv.value.socketPath, encodeRequest(inv.value, password), inv.value.timeout);
  if (!reply.ok()) return fail(reply.err.text, exitUsage);
  ReplyOutcome outcome = interpretReply(reply.value, inv.value.raw, action);
  print(stdout, outcome.out);
  print(stderr, outcome.err);
  // Output may still sit in the buffer, so a full disk can show only here; that failure replaces
  // the reply's own status.
  if (std::fflush(stdout) != 0)
    return fail(sysError("write standard output", errno).text, exitFailure);
  return outcome.exitStatus;
}
