/*
 * Opens the null device once; a failed open is never retried.
 */
#include "runner/null_device.h"

#include <fcntl.h>

int KeptNullDevice::keep() {
  std::call_once(openOnce_, [this] {
    fd_.store(open("/dev/null", O_RDWR | O_CLOEXEC), std::memory_order_release);
  });
  return get();
}
