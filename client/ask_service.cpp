#include "client/ask_service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace {

Error cannotReach(const std::string& path, std::string_view cause) {
  return Error{"cannot reach " + path + ": " + std::string(cause)};
}

Error connectTo(const UniqueFd& sock, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room is kept for the terminating NUL that other tools expect in sun_path.
  if (path.size() >= sizeof addr.sun_path) return cannotReach(path, describeErrno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return cannotReach(path, describeErrno(errno));
  }
  return {};
}

Error sendAll(const UniqueFd& sock, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a service that went away is an error value, not SIGPIPE.
    ssize_t n = send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readToEnd(const UniqueFd& sock) {
  std::string reply;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(sock.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure<std::string>(sysError("read", errno));
    if (n == 0) return success(std::move(reply));
    reply.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> askService(const std::string& socketPath, std::string_view request) {
  UniqueFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.get() < 0)
    return failure<std::string>(cannotReach(socketPath, sysError("socket", errno).text));
  if (Error err = connectTo(sock, socketPath)) return failure<std::string>(err);
  if (Error err = sendAll(sock, request)) {
    return failure<std::string>(Error::wrap("request to " + socketPath, err));
  }
  // The request is whole: say so, as a peer that writes nothing more would.
  shutdown(sock.get(), SHUT_WR);
  Result<std::string> reply = readToEnd(sock);
  if (!reply.ok()) return failure<std::string>(Error::wrap("reply from " + socketPath, reply.err));
  if (reply.value.empty()) return failure<std::string>(Error{"no reply from " + socketPath});
  return reply;
}
