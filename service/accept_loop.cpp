#include "service/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "base/socket_path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "loop/alarm.h"
#include "loop/watch.h"
#include "service/logger.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{5};
constexpr milliseconds kMaxBackoff{1000};
// A stream of new connections must not keep the loop from the ones it has.
constexpr int kAcceptsPerTurn = 64;

void logAcceptError(const Error& cause) {
  logLine("Accept error: " + Error::wrap(std::string("accept unix ") + kSocketPath, cause).text);
}

// The peer's user id; a peer that cannot be identified is counted under the
// highest id, which no real user has.
uid_t peerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return static_cast<uid_t>(-1);
  return peer.uid;
}

}  // namespace

milliseconds nextAcceptBackoff(milliseconds previous) {
  return previous.count() == 0 ? kFirstBackoff : std::min(previous * 2, kMaxBackoff);
}

DetachedTask acceptConnections(EventLoop& loop, ChildRunner& runner, int listener,
                               ConnectionCounts& counts, const RequestLimits& limits,
                               AcceptStop& stop) {
  {  // the watch goes before the loop is reported as no longer accepting
    Watch watch(loop, listener, /*exclusive=*/true);
    milliseconds backoff{0};
    int accepted = 0;
    while (!stop.requested().expired()) {
      if (++accepted > kAcceptsPerTurn) {
        accepted = 0;
        co_await sleepFor(loop, milliseconds{0});
      }
      UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.valid()) {
        backoff = milliseconds{0};
        // A failed allocation costs this connection only, never the accepting.
        try {
          const uid_t uid = peerUid(conn.get());
          Result<ConnectionSlot> slot = counts.admit(uid);
          if (slot.ok()) {
            handleConnection(loop, runner, std::move(conn), std::move(slot.value), limits);
          } else {
            refuseConnection(std::move(conn), uid, slot.err.text, limits.passed);
          }
        } catch (const std::bad_alloc&) {
          // Whoever held the connection then has closed it.
        }
        continue;
      }
      int number = errno;
      if (number == EINTR || number == ECONNABORTED) continue;
      if (number == EAGAIN) {
        Wake wake = co_await watch.readable(&stop.requested());
        if (wake != Wake::failed) continue;
        logAcceptError(sysError("epoll_ctl", watch.error()));
      } else {
        logAcceptError(sysError("accept4", number));
      }
      backoff = nextAcceptBackoff(backoff);
      co_await sleepFor(loop, backoff);
    }
  }
  stop.markEnded();
}
