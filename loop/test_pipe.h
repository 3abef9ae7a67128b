#pragma once
// A non-blocking pipe for the loop's tests. It closes whichever end is still
// open when it goes; set an end to -1 once it is handed over to be closed
// elsewhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

struct TestPipe {
  int reading = -1;
  int writing = -1;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    reading = fds[0];
    writing = fds[1];
  }
  ~TestPipe() {
    if (reading >= 0) close(reading);
    closeWriting();
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  void closeWriting() {
    if (writing >= 0) close(writing);
    writing = -1;
  }
};
