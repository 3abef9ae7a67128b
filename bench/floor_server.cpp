// The exchange floor: the least a server can do for an unknown-action request,
// in the service's shape. N threads, each with its own epoll loop and the one
// listening socket registered in every loop (edge-triggered, EPOLLEXCLUSIVE);
// accept4 until EAGAIN, read until the closing brace of the request object,
// one write of the fixed reply, close. Nothing else: no allocation unless a
// request has to wait for its bytes, no timers, no log but the listening line.
//
// floor_server --socket PATH [--threads N]   (runs until killed)

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace {

constexpr std::string_view kReply = "{\"success\":false,\"data\":null}\n";

// Where the reading of one request object has got to.
struct Scan {
  int fd = -1;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool started = false;
};

// Steps the bytes; true once the brace closing the top-level object was read.
bool complete(Scan& scan, std::string_view bytes) {
  for (char c : bytes) {
    if (scan.inString) {
      if (scan.escaped) {
        scan.escaped = false;
      } else if (c == '\\') {
        scan.escaped = true;
      } else if (c == '"') {
        scan.inString = false;
      }
    } else if (c == '"') {
      scan.inString = true;
    } else if (c == '{' || c == '[') {
      ++scan.depth;
      scan.started = true;
    } else if (c == '}' || c == ']') {
      if (--scan.depth == 0 && scan.started) return true;
    }
  }
  return false;
}

void reply(int fd) {
  send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  close(fd);
}

// Reads what is there. Returns false while the request is still incomplete and
// the connection open; the caller then keeps `scan` for the next readiness.
bool advance(Scan& scan) {
  char buf[512];
  for (;;) {
    ssize_t n = read(scan.fd, buf, sizeof buf);
    if (n > 0) {
      if (complete(scan, std::string_view(buf, static_cast<size_t>(n)))) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    break;  // end of stream or a failed read: answer all the same, as the service does
  }
  reply(scan.fd);
  return true;
}

void serveNew(int epollFd, int fd) {
  Scan scan;
  scan.fd = fd;
  if (advance(scan)) return;
  // The request has not (fully) arrived: the only case that costs memory.
  auto* waiting = new Scan(scan);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = waiting;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    delete waiting;
  }
}

void acceptAll(int epollFd, int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      serveNew(epollFd, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) std::perror("accept4");
    return;
  }
}

void runLoop(int listener) {
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) dieWithErrno("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  event.data.ptr = nullptr;  // the listener
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &event) != 0) dieWithErrno("epoll_ctl");
  epoll_event batch[128];
  for (;;) {
    int n = epoll_wait(epollFd, batch, 128, -1);
    for (int i = 0; i < n; ++i) {
      auto* scan = static_cast<Scan*>(batch[i].data.ptr);
      if (scan == nullptr) {
        acceptAll(epollFd, listener);
      } else if (advance(*scan)) {
        delete scan;  // closing the descriptor took it out of the epoll set
      }
    }
  }
}

int listenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long v = 0;
  if (file >> v && v > 0 && v < 16777215) return static_cast<int>(v);
  return 128;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags =
      parseFlags(argc, argv, {"socket", "threads"}, "floor_server --socket PATH [--threads N]");
  std::string path = flags.text("socket", "");
  if (path.empty()) die("--socket is required");
  long threads = flags.integer("threads", defaultThreadCount());
  if (threads < 1) die("--threads must be at least 1");
  raiseFdLimit();

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) dieWithErrno("socket");
  UnixAddress address = unixAddress(path);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address.addr), address.size) != 0)
    dieWithErrno("bind " + path);
  if (listen(listener, listenBacklog()) != 0) dieWithErrno("listen");
  if (chmod(path.c_str(), 0777) != 0) dieWithErrno("chmod " + path);  // as the service's socket
  std::cerr << "Listening on " << path << " with " << threads << " threads" << std::endl;

  std::vector<std::thread> loops;
  for (long i = 1; i < threads; ++i) loops.emplace_back(runLoop, listener);
  runLoop(listener);
}
