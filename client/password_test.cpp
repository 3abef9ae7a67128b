#include "client/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Feeds `input` through a pipe, written in pieces of `piece` bytes, then closes it.
Result<std::string> readFrom(const std::string& input, size_t piece) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure<std::string>(Error{"pipe2"});
  std::thread writer([&] {
    for (size_t at = 0; at < input.size(); at += piece) {
      std::string_view part = std::string_view(input).substr(at, piece);
      if (write(fds[1], part.data(), part.size()) < 0) break;
    }
    close(fds[1]);
  });
  Result<std::string> got = readPasswordLine(fds[0]);
  writer.join();
  close(fds[0]);
  return got;
}

TEST(ReadPasswordLine, TakesTheFirstLineWithoutItsLineFeed) {
  struct Row {
    std::string input;
    std::string password;
  };
  const std::string longLine(10000, 'p');
  const Row rows[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},  // no line feed at the end of the input
      {"first\nsecond\n", "first"},
      {"\nsecond\n", ""},
      {"", ""},
      {"with blank \t\r\n", "with blank \t\r"},  // only the line feed is taken off
      {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8)},
      {longLine + "\nrest", longLine},  // longer than one read
  };
  for (const Row& row : rows) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{65536}}) {
      Result<std::string> got = readFrom(row.input, piece);
      ASSERT_TRUE(got.ok()) << got.err.text;
      EXPECT_EQ(got.value, row.password) << "piece " << piece;
    }
  }
}

TEST(ReadPasswordLine, ReportsAReadFailure) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  // Reading the writing end of a pipe fails with EBADF.
  Result<std::string> got = readPasswordLine(fds[1]);
  close(fds[1]);
  EXPECT_EQ(got.err.text, "read standard input: bad file descriptor");
}

}  // namespace
