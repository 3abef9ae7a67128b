/*
 * Runs waitStatusError over hand-built wait statuses and compares the whole text, so no child has
 * to be started.
 */
#include "runner/exit_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <vector>

namespace {

struct StatusCase {
  int status;
  std::string text;
};

TEST(WaitStatusError, NamesEveryOutcome) {
  // W_EXITCODE(code, signal) puts the code in the second byte and the signal in the low bits, with
  // WCOREFLAG beside it. Signals 31 and 32 lie on either side of the name table's end.
  const std::vector<StatusCase> cases = {
      {W_EXITCODE(0, 0), ""},
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(127, 0), "exit status 127"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, 1), "signal: hangup"},
      {W_EXITCODE(0, 9), "signal: killed"},
      {W_EXITCODE(0, 13), "signal: broken pipe"},
      {W_EXITCODE(0, 15), "signal: terminated"},
      {W_EXITCODE(0, 23), "signal: urgent I/O condition"},
      {W_EXITCODE(0, 31), "signal: bad system call"},
      {W_EXITCODE(0, 32), "signal 32"},
      {W_EXITCODE(0, 64), "signal 64"},
      {W_EXITCODE(0, 6) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, 11) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, 40) | WCOREFLAG, "signal 40 (core dumped)"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(waitStatusError(c.status).text, c.text);
  }
}

}  // namespace
