/*
 * Opens the Unix stream socket the service listens on, and names what a Unix socket is bound to.
 * listenUnix() goes through socket, bind and listen in that order, closes the descriptor when a
 * later step fails, and leaves it to the caller on success.
 */
#include "service/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/sys_error.h"

Result<int> listenUnix(const char* path, int backlog) {
  const std::string op = std::string("listen unix ") + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero: with its 108 bytes on Linux, 107 is the longest
  // path that fits.
  if (std::strlen(path) >= sizeof address.sun_path) {
    return failure<int>(Error::wrap(op, sysError("bind", ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure<int>(Error::wrap(op, sysError("socket", errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // The error is built before close(), which may overwrite errno.
    Error err = Error::wrap(op, sysError("bind", errno));
    close(fd);
    return failure<int>(err);
  }
  if (listen(fd, backlog) < 0) {
    Error err = Error::wrap(op, sysError("listen", errno));
    close(fd);
    return failure<int>(err);
  }
  return success(fd);
}

Result<std::string> boundAddress(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    return failure<std::string>(sysError("getsockname", errno));
  }
  const size_t pathBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  // getsockname() may report a size larger than the buffer; the minimum keeps the copy inside
  // sun_path.
  std::string name(address.sun_path, std::min(pathBytes, sizeof address.sun_path));
  if (!name.empty() && name[0] != '\0') {
    name.resize(std::strlen(name.c_str()));  // a path: up to its terminating zero
    return success(name);
  }
  for (char& c : name) {
    if (c == '\0') c = '@';
  }
  return success(name);
}
