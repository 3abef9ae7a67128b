#include "client/ask_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// When the reply must be whole; nullopt waits for ever.
using Deadline = std::optional<Clock::time_point>;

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

// 0 once every byte is sent, else the errno of the send that failed.
int sendAll(const UniqueFd& sock, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a service that went away is an error value, not SIGPIPE.
    ssize_t n = send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Whether the socket became readable before the deadline.
bool readableBefore(const UniqueFd& sock, const Deadline& deadline) {
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      waitMs = static_cast<int>(std::max<long>(left.count(), 0));
    }
    pollfd ready{sock.get(), POLLIN, 0};
    int n = poll(&ready, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // a failing poll is left to the read to report
  }
}

// Whether a failed read or write says that the service closed its end.
bool closedByPeer(int err) {
  return err == ECONNRESET || err == EPIPE;
}

// The reply; an empty one when the deadline passed first (`late` set). A reset
// after the reply's bytes ends it as the end of the stream would: the service
// closed without reading the rest of the request.
Result<std::string> readToEnd(const UniqueFd& sock, const Deadline& deadline, bool& late) {
  std::string reply;
  char chunk[65536];
  for (;;) {
    if (!readableBefore(sock, deadline)) {
      late = true;
      return success(std::string());
    }
    ssize_t n = read(sock.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && closedByPeer(errno)) return success(std::move(reply));
    if (n < 0) return failure<std::string>(sysError("read", errno));
    if (n == 0) return success(std::move(reply));
    reply.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> askService(const std::string& socketPath, std::string_view request,
                               std::chrono::seconds timeout) {
  const Deadline deadline =
      timeout.count() > 0 ? Deadline(Clock::now() + timeout) : Deadline(std::nullopt);
  const Error late{"no reply from " + socketPath + " within " + std::to_string(timeout.count()) +
                   " s"};
  UniqueFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.get() < 0)
    return failure<std::string>(cannotReach(socketPath, sysError("socket", errno).text));
  // A connect waits while the service's queue is full (a restart under load), and
  // a send while its buffer is: both within the time limit.
  if (timeout.count() > 0) {
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (Error err = connectTo(sock, socketPath)) {
    return failure<std::string>(errno == EAGAIN && timeout.count() > 0 ? late : err);
  }
  // A service that closed before taking the whole request (a refused
  // connection: "too many connections") may have answered all the same.
  if (int err = sendAll(sock, request); err != 0 && !closedByPeer(err)) {
    return failure<std::string>(Error::wrap("request to " + socketPath, sysError("write", err)));
  }
  // The request is whole: say so, as a peer that writes nothing more would.
  shutdown(sock.get(), SHUT_WR);
  bool tooLate = false;
  Result<std::string> reply = readToEnd(sock, deadline, tooLate);
  if (tooLate) return failure<std::string>(late);
  if (!reply.ok()) return failure<std::string>(Error::wrap("reply from " + socketPath, reply.err));
  if (reply.value.empty()) return failure<std::string>(Error{"no reply from " + socketPath});
  return reply;
}
