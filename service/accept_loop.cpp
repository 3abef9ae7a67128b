#include "service/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "loop/alarm.h"
#include "loop/watch.h"
#include "runner/child_runner.h"
#include "service/logger.h"

namespace {

using std::chrono::milliseconds;

void logAcceptError(std::string_view address, const Error& cause) {
  logLine("Accept error: " + Error::wrap("accept unix " + std::string(address), cause).text);
}

// The peer's user id; a peer that cannot be identified is counted under the
// highest id, which no real user has.
uid_t peerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return static_cast<uid_t>(-1);
  return peer.uid;
}

// The kernel wakes the first loop asleep in the listener's queue, so without
// a requeue the first loop would take nearly every connection and start their
// programs one after another while the others idle. A loop alone in running
// programs stays in front: one client's requests keep to one warm loop.
bool busyBesideOthers(const ChildRunner& runner) {
  const uint32_t all = runner.shared.childrenUnderWay.load(std::memory_order_relaxed);
  return runner.childrenUnderWay > 0 && all > runner.childrenUnderWay;
}

}  // namespace

milliseconds nextAcceptBackoff(milliseconds previous, const AcceptBounds& bounds) {
  return previous.count() == 0 ? bounds.firstBackoff : std::min(previous * 2, bounds.maxBackoff);
}

DetachedTask acceptConnections(EventLoop& loop, const LoopServing& ofLoop, int listener,
                               ConnectionCounts& counts, const Serving& serving,
                               const AcceptBounds& bounds) {
  {  // the watch goes before the loop is reported as no longer accepting
    Alarm stopped(loop);
    const Stop::Notice notice(serving.stop, loop, stopped, Stop::begun);
    Watch watch(loop, listener, /*exclusive=*/true);
    milliseconds backoff{0};
    int accepted = 0;
    bool tookOne = false;  // since the last wait
    while (!stopped.expired()) {
      if (++accepted > bounds.perTurn) {
        accepted = 0;
        co_await sleepFor(loop, milliseconds{0});
      }
      UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.valid()) {
        backoff = milliseconds{0};
        tookOne = true;
        // A failed allocation costs this connection only, never the accepting.
        try {
          const uid_t uid = peerUid(conn.get());
          Result<ConnectionSlot> slot = counts.admit(uid);
          if (slot.ok()) {
            handleConnection(loop, ofLoop, std::move(conn), std::move(slot.value), serving);
          } else {
            refuseConnection(std::move(conn), uid, slot.err.text, serving.limits, ofLoop.buffers);
          }
        } catch (const std::bad_alloc&) {
          // Whoever held the connection then has closed it.
        }
        continue;
      }
      int number = errno;
      if (number == EINTR || number == ECONNABORTED) continue;
      if (number == EAGAIN) {
        if (tookOne && busyBesideOthers(ofLoop.runner)) watch.requeue();
        tookOne = false;
        Wake wake = co_await watch.readable(&stopped);
        if (wake != Wake::failed) continue;
        logAcceptError(serving.address, sysError("epoll_ctl", watch.error()));
      } else {
        logAcceptError(serving.address, sysError("accept4", number));
      }
      backoff = nextAcceptBackoff(backoff, bounds);
      co_await sleepFor(loop, backoff);
    }
  }
  serving.stop.acceptingEnded();
}
