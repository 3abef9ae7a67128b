/*
 * Checks the line format against fixed times, then direct writing from many threads at once. The
 * second test points standard error at a temporary file, logs, restores it and parses what was
 * captured. Nothing here calls startLogWriter(), so logLine() takes its locked direct path and no
 * line can be dropped.
 */
#include "service/logger.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Applies the offsets that formatLogLine() undoes: 2024 and 3 are stored as 124 and 2.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LoggerTest, FormatsDateTimeAndMessageAsOneLine) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  // Only the last character decides whether a line feed is added: "two\n\n" keeps both of its own,
  // while "inner\nbreak" gains one. An empty message still gives a full line.
  const Case cases[] = {
      {at(2024, 3, 5, 14, 7, 9), "Listening on /var/run/usermgmt.sock",
       "2024/03/05 14:07:09 Listening on /var/run/usermgmt.sock\n"},
      {at(1999, 12, 31, 23, 59, 59), "exit status 1", "1999/12/31 23:59:59 exit status 1\n"},
      {at(2025, 1, 1, 0, 0, 0), "ends already\n", "2025/01/01 00:00:00 ends already\n"},
      {at(2025, 1, 1, 0, 0, 0), "two\n\n", "2025/01/01 00:00:00 two\n\n"},
      {at(2025, 1, 1, 0, 0, 0), "", "2025/01/01 00:00:00 \n"},
      {at(2025, 1, 1, 0, 0, 0), "inner\nbreak", "2025/01/01 00:00:00 inner\nbreak\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(c.time, c.message), c.line) << c.message;
  }
}

// Lines logged from many threads at once reach standard error whole, one per
// call, with nothing else between them.
TEST(LoggerTest, ConcurrentLinesArriveWholeOnStandardError) {
  FILE* capture = tmpfile();
  ASSERT_NE(capture, nullptr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), STDERR_FILENO), 0);

  const std::string message = "Accept error: " + std::string(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logLine(message);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Restored only after every thread is joined, so that no line misses the capture file.
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string got;
  // The duplicated descriptor shares its file offset with the stream, and the writes left it at
  // the end.
  rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, capture)) > 0) got.append(buf, n);
  fclose(capture);

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t lines = 0;
  for (size_t start = 0; start < got.size(); ++lines) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // The stamp takes 20 characters with its trailing space, so the message starts at start + 20.
    // A line broken into by another would fail one of these two checks.
    EXPECT_TRUE(std::regex_match(got.substr(start, 20), stamp));
    EXPECT_EQ(got.substr(start + 20, end - start - 20), message);
    start = end + 1;
  }
  // Catches lost or extra lines, which the checks on each line would not notice.
  EXPECT_EQ(lines, 8u * 50u);
}

}  // namespace
