#include "service/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

std::string formatLogLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(length) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(length));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  static std::mutex lock;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);

  std::lock_guard<std::mutex> guard(lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    rest.remove_prefix(static_cast<size_t>(n));
  }
}
