// Holds N idle connections to a server: connects them all, sends nothing,
// prints "open N ..." once every one is connected, then waits for SIGTERM or
// SIGINT (or the end of standard input with --stdin, or --hold seconds). At the
// end it prints how many the server had closed meanwhile. With --per-uid K
// (as root) each group of K connections is made under its own effective user
// id, from --first-uid on, so that a per-user cap on connections stays clear.
//
// idle_holder --socket PATH --count N [--per-uid K --first-uid U] [--stdin 1] [--hold S]

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"

namespace {

int connectOne(const UnixAddress& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) dieWithErrno("socket");
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.size) != 0) {
    if (errno != EINTR && errno != EAGAIN) dieWithErrno("connect");
  }
  return fd;
}

// Blocks until a stop signal, the end of stdin (if watched) or the hold time.
void waitForStop(bool watchStdin, double holdSeconds) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (sfd < 0) dieWithErrno("signalfd");
  pollfd watched[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  int timeoutMs = holdSeconds > 0 ? static_cast<int>(holdSeconds * 1000) : -1;
  uint64_t until = nowNs() + static_cast<uint64_t>(holdSeconds * 1e9);
  for (;;) {
    int n = poll(watched, watchStdin ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || watched[0].revents != 0) return;
    char buf[256];
    if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
    if (timeoutMs >= 0) {
      uint64_t now = nowNs();
      if (now >= until) return;
      timeoutMs = static_cast<int>((until - now) / 1000000);
    }
  }
}

long countClosedByPeer(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLRDHUP, 0});
  if (poll(polled.data(), polled.size(), 0) < 0) dieWithErrno("poll");
  long closed = 0;
  for (auto& p : polled) closed += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = parseFlags(
      argc, argv, {"socket", "count", "per-uid", "first-uid", "stdin", "hold"},
      "idle_holder --socket PATH --count N [--per-uid K --first-uid U] [--stdin 1] [--hold S]");
  std::string path = flags.text("socket", "");
  long count = flags.integer("count", 0);
  if (path.empty() || count < 1) die("--socket and a positive --count are required");
  long limit = raiseFdLimit();
  if (count + 16 > limit) die("--count is above the descriptor limit");
  long perUid = flags.integer("per-uid", 0);
  long firstUid = flags.integer("first-uid", 20000);

  // Blocked before any thread or wait, so that only the signalfd sees them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  UnixAddress address = unixAddress(path);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  uint64_t start = nowNs();
  for (long i = 0; i < count; ++i) {
    // The peer credentials a server sees are those at connect().
    if (perUid > 0 && i % perUid == 0) {
      if (seteuid(0) != 0 || seteuid(static_cast<uid_t>(firstUid + i / perUid)) != 0)
        dieWithErrno("seteuid");
    }
    fds.push_back(connectOne(address));
  }
  if (perUid > 0 && seteuid(0) != 0) dieWithErrno("seteuid");
  std::printf("open %ld in %.1f ms\n", count, static_cast<double>(nowNs() - start) / 1e6);
  std::fflush(stdout);

  waitForStop(flags.integer("stdin", 0) != 0, flags.real("hold", 0));
  std::printf("closed_by_peer %ld\n", countClosedByPeer(fds));
  for (int fd : fds) close(fd);
}
