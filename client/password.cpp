#include "client/password.h"

#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

Result<std::string> readPasswordLine(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure<std::string>(sysError("read standard input", errno));
    if (n == 0) return success(std::move(line));
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t end = got.find('\n');
    line.append(got.substr(0, end));
    if (end != std::string_view::npos) return success(std::move(line));
  }
}
