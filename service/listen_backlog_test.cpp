/*
 * Runs backlogFromSomaxconn() over a table of file contents, without touching /proc.
 */
#include "service/listen_backlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ListenBacklogTest, TakesTheFirstNumberOrFallsBackTo128) {
  struct Case {
    std::string contents;
    int backlog;
  };
  // 16777214 is the largest value taken. The long row of nines would overflow a long if parsing
  // went on past the limit.
  const Case cases[] = {
      {"4096\n", 4096},
      {"1\n", 1},
      {"  65535  \n", 65535},
      {"16777214\n", 16777214},
      {"300 400\n", 300},
      {"12abc\n", 12},
      {"0007\n", 7},
      {"", 128},
      {"\n", 128},
      {"0\n", 128},
      {"000\n", 128},
      {"16777215\n", 128},
      {"16777216\n", 128},
      {"99999999999999999999999\n", 128},
      {"-5\n", 128},
      {"+5\n", 128},
      {"abc 5\n", 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backlogFromSomaxconn(c.contents), c.backlog) << '"' << c.contents << '"';
  }
}

}  // namespace
