/*
 * Splits a wait status with the sys/wait.h macros: an exit code is worded directly, while a signal
 * number goes through signalText, which looks it up in a table or falls back to the number.
 */
#include "runner/exit_status.h"

#include <sys/wait.h>

#include <array>
#include <string>

namespace {

// Indexed by signal number, so the order must not change; no signal has number 0.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalText(int number) {
  if (number > 0 && number < static_cast<int>(kSignalNames.size())) {
    return std::string("signal: ") + kSignalNames[number];
  }
  return "signal " + std::to_string(number);
}

}  // namespace

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error{} : Error{"exit status " + std::to_string(code)};
  }
  // Whatever did not exit is read as killed by a signal, so the child must have ended, not
  // stopped. Status 139 is signal 11 plus the core flag 128.
  std::string text = signalText(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return Error{std::move(text)};
}
