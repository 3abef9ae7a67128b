#include "service/logger.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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
    EXPECT_EQ(formatLogLine(&c.time, c.message), c.line) << c.message;
  }
}

// For the journal, which stamps lines itself: the message alone, still one line.
TEST(LoggerTest, FormatsMessageAloneWithoutTime) {
  EXPECT_EQ(formatLogLine(nullptr, "Listening on /run/usermgmt.sock"),
            "Listening on /run/usermgmt.sock\n");
  EXPECT_EQ(formatLogLine(nullptr, "ends already\n"), "ends already\n");
  EXPECT_EQ(formatLogLine(nullptr, ""), "\n");
}

// JOURNAL_STREAM names the journal's stream by device and inode; only the
// descriptor it names is the journal, and only a well-formed name counts.
TEST(LoggerTest, TellsTheJournalStreamByDeviceAndInode) {
  using File = std::unique_ptr<FILE, int (*)(FILE*)>;
  File streamFile(tmpfile(), fclose);
  File otherFile(tmpfile(), fclose);
  ASSERT_NE(streamFile, nullptr);
  ASSERT_NE(otherFile, nullptr);
  const int stream = fileno(streamFile.get());
  const int other = fileno(otherFile.get());
  struct stat st {};
  ASSERT_EQ(fstat(stream, &st), 0);
  const std::string device = std::to_string(st.st_dev);
  const std::string inode = std::to_string(st.st_ino);
  const std::string named = device + ":" + inode;

  EXPECT_TRUE(isJournalStream(named.c_str(), stream));
  EXPECT_FALSE(isJournalStream(named.c_str(), other));
  EXPECT_FALSE(isJournalStream(nullptr, stream));
  const std::string malformed[] = {"",
                                   device,
                                   device + ":",
                                   ":" + inode,
                                   device + ":" + inode + "x",
                                   device + ":" + inode + ":1",
                                   " " + named,
                                   device + ":" + std::to_string(st.st_ino + 1),
                                   std::to_string(st.st_dev + 1) + ":" + inode};
  for (const std::string& name : malformed)
    EXPECT_FALSE(isJournalStream(name.c_str(), stream)) << name;
  EXPECT_FALSE(isJournalStream(named.c_str(), -1));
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
