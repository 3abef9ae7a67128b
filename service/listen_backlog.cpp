/*
 * Turns the kernel's somaxconn setting into a backlog for listen(): readListenBacklog() reads the
 * file and passes its text to backlogFromSomaxconn(), and both fall back to 128 when they get
 * nothing usable.
 */
#include "service/listen_backlog.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kFallbackBacklog = 128;
constexpr long kTooLarge = 16777215;

}  // namespace

int backlogFromSomaxconn(std::string_view contents) {
  size_t at = contents.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return kFallbackBacklog;
  long value = 0;
  size_t digits = 0;
  for (; at < contents.size() && contents[at] >= '0' && contents[at] <= '9'; ++at, ++digits) {
    value = value * 10 + (contents[at] - '0');
    // Tested after each digit, so `value` is below the limit before every multiplication and a
    // number of any length cannot overflow.
    if (value >= kTooLarge) return kFallbackBacklog;
  }
  if (digits == 0 || value == 0) return kFallbackBacklog;
  return static_cast<int>(value);
}

int readListenBacklog() {
  int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallbackBacklog;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return kFallbackBacklog;
  return backlogFromSomaxconn(std::string_view(buf, static_cast<size_t>(n)));
}
