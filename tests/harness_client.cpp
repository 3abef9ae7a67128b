// The client side: connecting (also as another user), sending, reading to the end, crowds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sys_error.h"
#include "tests/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves `addr` zeroed behind the copied path, so the path is zero-terminated. A path that would
// fill sun_path to its last byte is refused for that reason, with errno set because callers turn
// errno into their failure text.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever", which would turn a
// deadline just missed into a hang.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// So that crowds of a thousand fit whatever soft limit the test runner left us.
void raiseOwnFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// On failure the returned Fd is invalid and errno tells why; callers such as roundTrip() read
// errno straight afterwards.
Fd connectTo(const std::string& socketPath) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return Fd();
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the socket may change errno, so connect()'s reason is kept across the reset.
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

// Returns true only when every byte was handed to the kernel, which may take several sends. It
// works on blocking and non-blocking descriptors alike.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as EPIPE here; a SIGPIPE would end the
    // whole test program.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Only a non-blocking descriptor gets here: its buffer is full, so wait for room in slices of
    // 100 ms and try again.
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Nullopt means the stream did not end in time, and what had arrived is dropped. A peer that
// closes without a word gives an empty string instead. The timeout covers the whole read, not each
// chunk, and is stretched by patience() here, so callers pass it unstretched.
std::optional<std::string> readToEnd(int fd, milliseconds timeout) {
  auto deadline = Clock::now() + patience(timeout);
  std::string data;
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // MSG_DONTWAIT keeps the deadline in force even if poll() announced data that recv() then does
    // not find.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream, or a reset that a unix socket reports once the data before it was read.
    return data;
  }
}

// End of stream counts as readable too. The timeout is taken as given, without patience().
bool readableWithin(int fd, milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

// Failures come back as text in angle brackets, so a test comparing the reply fails with the
// reason in its message.
std::string roundTrip(const std::string& socketPath, std::string_view request, Ending ending,
                      milliseconds timeout) {
  Fd fd = connectTo(socketPath);
  if (!fd.valid()) return "<connect failed: " + describeErrno(errno) + ">";
  if (!sendAll(fd.get(), request)) return "<send failed: " + describeErrno(errno) + ">";
  // Closes our sending half only: the service sees the end of the request while the reply can
  // still come back.
  if (ending == Ending::shutdownWrite) shutdown(fd.get(), SHUT_WR);
  std::optional<std::string> reply = readToEnd(fd.get(), timeout);
  return reply ? *reply : "<no reply in time>";
}

// Asks again until the known answer to an unknown action arrives. While the socket is missing or
// refuses, roundTrip() returns a bracketed text that matches nothing, so those attempts simply
// count as not yet.
bool waitServing(const std::string& socketPath, milliseconds timeout) {
  return waitUntil(patience(timeout),
                   [&] {
                     return roundTrip(socketPath, R"({"action":"nothing"})", Ending::shutdownWrite,
                                      2s) == kUnknownActionReply;
                   })
      .has_value();
}

// Connects with `uid` as effective user and group id, and may return fewer than `count`
// descriptors, since the first failure ends the loop. The group changes first because the thread
// loses the privilege for it once its effective user is no longer root.
std::vector<Fd> connectAs(uid_t uid, const std::string& socketPath, size_t count) {
  if (ownUserNamespace()) {
    ADD_FAILURE() << "connecting as user " << uid << " needs root (E2E_SKIP_UNLESS_ROOT)";
    return {};
  }
  // The socket's directory is opened while we are still root; the thread below reaches the socket
  // through our own descriptor, since /proc/PID/root of a root process is closed to other users.
  std::filesystem::path path(socketPath);
  Fd dir(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<Fd> fds;
  if (!dir.valid()) return fds;
  std::string viaFd = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + path.filename().string();
  raiseOwnFileLimit();
  std::thread([&] {
    // Only this thread's effective ids change: the raw calls skip glibc's all-thread broadcast.
    if (syscall(SYS_setresgid, -1, uid, -1) != 0 || syscall(SYS_setresuid, -1, uid, -1) != 0)
      return;
    for (size_t i = 0; i < count; ++i) {
      Fd fd = connectTo(viaFd);
      if (!fd.valid()) break;
      fds.push_back(std::move(fd));
    }
    // The real and saved ids stayed root, which is what permits the way back. The user goes first,
    // to regain the privilege before the group changes.
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
  }).join();
  return fds;
}

// Sends every request before reading any reply, then collects all replies in one poll loop.
// Replies keep the order of the clients; one whose stream has not ended by the deadline keeps its
// placeholder, even if part of its reply came in.
CrowdResult askAtOnce(const std::string& socketPath, std::string_view request, size_t clients,
                      milliseconds timeout) {
  raiseOwnFileLimit();
  CrowdResult result;
  result.replies.assign(clients, "<no reply>");
  std::vector<Fd> fds(clients);
  std::vector<std::string> got(clients);
  // The clock starts before the first connect, so `elapsed` includes connecting and sending.
  auto start = Clock::now();
  auto deadline = start + patience(timeout);
  for (size_t i = 0; i < clients; ++i) {
    fds[i] = connectTo(socketPath);
    if (!fds[i].valid()) {
      result.replies[i] = "<connect failed: " + describeErrno(errno) + ">";
      continue;
    }
    if (!sendAll(fds[i].get(), request)) result.replies[i] = "<send failed>";
    // Set only after the send, which may therefore block; from here on recv() must not, or one
    // slow reply would hold up all the others.
    fcntl(fds[i].get(), F_SETFL, O_NONBLOCK);
  }
  std::vector<pollfd> open;
  // Runs parallel to `open`: owner[k] is the client whose descriptor is in open[k]. Both must be
  // changed together.
  std::vector<size_t> owner;
  for (size_t i = 0; i < clients; ++i) {
    if (!fds[i].valid()) continue;
    open.push_back({fds[i].get(), POLLIN, 0});
    owner.push_back(i);
  }
  char buf[65536];
  while (!open.empty() && Clock::now() < deadline) {
    int ready = poll(open.data(), open.size(), msLeft(deadline));
    if (ready <= 0) continue;
    for (size_t k = 0; k < open.size();) {
      if (open[k].revents == 0) {
        ++k;
        continue;
      }
      size_t i = owner[k];
      ssize_t n = recv(open[k].fd, buf, sizeof buf, 0);
      if (n > 0) {
        got[i].append(buf, static_cast<size_t>(n));
        open[k].revents = 0;
        ++k;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++k;
        continue;
      }
      result.replies[i] = got[i];
      // The last entry fills the gap and k stays put, so the moved entry, whose revents are still
      // from this poll, is looked at next. With three open and k = 0 done, entry 2 moves to place
      // 0.
      open[k] = open.back();
      owner[k] = owner.back();
      open.pop_back();
      owner.pop_back();
    }
  }
  result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace e2e
