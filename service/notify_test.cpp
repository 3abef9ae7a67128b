/*
 * Plays the service manager: binds a datagram socket, names it in NOTIFY_SOCKET and reads back
 * what a Notifier sends. Both kinds of address are covered, as are the failure texts. The variable
 * must be set again for each Notifier, because fromEnvironment() removes it.
 */
#include "service/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/unique_fd.h"

namespace {

// A manager's socket under an abstract name ("@..." in NOTIFY_SOCKET) or a path.
UniqueFd bindDatagram(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Counts only the bytes of the name. In an abstract address every counted byte belongs to the
  // name, so passing the whole structure's size would bind a different address from the one send()
  // uses.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << name;
  return fd;
}

std::string receive(int fd) {
  pollfd ready{fd, POLLIN, 0};
  // After five seconds without a datagram the caller's comparison fails on this text, where a bare
  // recv() would hang the test.
  if (poll(&ready, 1, 5000) != 1) return "<nothing>";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<empty>";
}

TEST(NotifierTest, SendsEachStateAsOneDatagramAndLeavesTheEnvironment) {
  // The process id keeps test runs going on at the same time from binding the same name.
  const std::string id = std::to_string(getpid());
  for (const std::string& name :
       {"@usermgmt-notify-test-" + id, "/tmp/usermgmt-notify-test-" + id}) {
    SCOPED_TRACE(name);
    UniqueFd manager = bindDatagram(name);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    const Notifier notifier = Notifier::fromEnvironment();
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(notifier.send("READY=1").text, "");
    EXPECT_EQ(notifier.send("STOPPING=1").text, "");
    // Both states were sent before this first read, so two separate results show that each was its
    // own datagram and that order was kept.
    EXPECT_EQ(receive(manager.get()), "READY=1");
    EXPECT_EQ(receive(manager.get()), "STOPPING=1");
    // Binding to a path creates a file that outlives the socket; an abstract name goes away with
    // it.
    if (name[0] == '/') unlink(name.c_str());
  }
}

TEST(NotifierTest, FailuresNameTheSocketAndNothingIsSentWithoutOne) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text, "");

  // Nothing is bound at this path, so the address is well formed and the failure comes from
  // sendto().
  const std::string missing = "/tmp/usermgmt-notify-test-absent-" + std::to_string(getpid());
  setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text,
            "notify " + missing + ": sendto: no such file or directory");
  // Starts with neither "/" nor "@", so send() refuses it before opening a socket.
  setenv("NOTIFY_SOCKET", "vsock:2:1234", 1);
  EXPECT_EQ(Notifier::fromEnvironment().send("READY=1").text,
            "notify vsock:2:1234: not a Unix socket address");
}

}  // namespace
