/*
 * Checks describeErrno against a table of numbers, then how sysError and Error::wrap put
 * operations in front of a cause.
 */
#include "base/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(DescribeErrno, FollowsTheLowerCaseRuleAndTheNumberedCases) {
  struct Row {
    int number;
    const char* text;
  };
  // The rows take both sides of the case rule, and 134 is the lowest number of the upper range
  // that gets no description.
  const Row rows[] = {
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {EADDRINUSE, "address already in use"},
      {ENOENT, "no such file or directory"},
      {ECONNRESET, "connection reset by peer"},
      {ENOEXEC, "exec format error"},
      {EADV, "advertise error"},
      {EDOTDOT, "RFS specific error"},  // second letter upper case: kept
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {134, "errno 134"},
      {4000, "errno 4000"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeErrno(row.number), row.text) << row.number;
  }
}

TEST(SysError, ChainsOperationAndCause) {
  EXPECT_EQ(sysError("bind", EADDRINUSE).text, "bind: address already in use");
  // wrap prefixes a text that already has an operation, so the outermost one reads first.
  EXPECT_EQ(Error::wrap("listen unix /x", sysError("bind", EACCES)).text,
            "listen unix /x: bind: permission denied");
}
