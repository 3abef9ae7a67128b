#include "service/standard_descriptors.h"

#include <fcntl.h>

#include <cerrno>

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since those below it are open.
    if (open("/dev/null", O_RDWR) < 0) return;
  }
}
