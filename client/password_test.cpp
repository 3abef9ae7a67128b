/*
 * Drives the two password readers through real descriptors: pipes stand in for redirected input
 * and a pseudo-terminal for a person typing. A second pipe catches the prompt, so a test can
 * compare its exact bytes or show that nothing was written. Where reader and sender overlap, the
 * sender runs on its own thread, joined before the results are checked.
 */
#include "client/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "base/unique_fd.h"

namespace {

// Feeds `input` through a pipe, written in pieces of `piece` bytes, then closes it.
Result<std::string> readFrom(const std::string& input, size_t piece) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure<std::string>(Error{"pipe2"});
  // Sending from a second thread lets the reader run while input is still arriving. In pieces of
  // 3, "secret\n" goes out as "sec", "ret" and the line feed, so a read may end in the middle of
  // the line.
  std::thread writer([&] {
    for (size_t at = 0; at < input.size(); at += piece) {
      std::string_view part = std::string_view(input).substr(at, piece);
      if (write(fds[1], part.data(), part.size()) < 0) break;
    }
    // Ends the input, which a row without a line feed needs for the read to finish.
    close(fds[1]);
  });
  Result<std::string> got = readPasswordLine(fds[0]);
  // The reading end stays open until the writer is done: the reader may stop at the first line
  // feed, and a later write to a pipe with no reader would raise SIGPIPE.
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

// Whatever is readable on `fd` now, without waiting.
std::string readAvailable(int fd) {
  std::string got;
  char buf[256];
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 0) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    // poll also reports a hang-up, which leaves nothing to read; without this the loop would not
    // end.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ReadPassword, FromAPipeTakesTheFirstLineWithoutAPrompt) {
  int in[2], prompt[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(prompt, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), promptRead(prompt[0]), promptWrite(prompt[1]);
  // The writing end stays open, so a reader that waited for the end of input instead of the line
  // feed would hang here.
  ASSERT_EQ(write(inWrite.get(), "secret\nmore\n", 12), 12);
  Result<std::string> got = readPassword(inRead.get(), promptWrite.get());
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value, "secret");
  EXPECT_EQ(readAvailable(promptRead.get()), "");
}

TEST(ReadPassword, AnEmptyLineOrNoneIsNoPassword) {
  for (std::string_view input : {"", "\n", "\nsecond line\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    UniqueFd inRead(in[0]), inWrite(in[1]);
    ASSERT_EQ(write(inWrite.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    inWrite.reset();
    EXPECT_EQ(readPassword(inRead.get(), STDERR_FILENO).err.text, "no password on standard input");
  }
}

// At a terminal: the prompt, echo off while the line is typed (nothing of it comes back on the
// terminal), echo on again afterwards, and the line feed the terminal did not echo.
TEST(ReadPassword, AtATerminalPromptsWithEchoOff) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  int prompt[2];
  ASSERT_EQ(pipe2(prompt, O_CLOEXEC), 0);
  UniqueFd promptRead(prompt[0]), promptWrite(prompt[1]);

  bool echoSeenOff = false;
  std::thread typist([&] {
    // Text typed while ECHO is still set would come back on the terminal. If the wait gives up,
    // the line is typed all the same, so the reader is not left blocked, and the flag fails the
    // test.
    echoSeenOff = waitUntil(
                      std::chrono::seconds{5},
                      [&] {
                        termios now{};
                        return tcgetattr(terminal.get(), &now) == 0 && (now.c_lflag & ECHO) == 0;
                      },
                      std::chrono::milliseconds{5})
                      .has_value();
    ssize_t ignored = write(master.get(), "hunter2\n", 8);
    (void)ignored;
  });
  Result<std::string> got = readPassword(terminal.get(), promptWrite.get());
  // echoSeenOff is written by the typist, so it may be read only after the join; an ASSERT that
  // returned before it would destroy a joinable thread and end the program.
  typist.join();
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value, "hunter2");
  EXPECT_TRUE(echoSeenOff);
  EXPECT_EQ(readAvailable(promptRead.get()), "Password: \n");
  EXPECT_EQ(readAvailable(master.get()).find("hunter2"), std::string::npos)
      << "the password echoed";
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.get(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo not restored";
}

}  // namespace
