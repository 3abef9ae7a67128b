/*
 * Reads a connection's bytes together with any descriptors sent along, and moves each close that
 * might block to the closer, charged to the connection's user. Reading, the check before a read
 * and the final close all use the same closer, so its per-user count covers both passed
 * descriptors and whole connections.
 */
#include "handler/passed_descriptors.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

ssize_t receive(int fd, ReadBuffers& buffers, uid_t uid, DescriptorCloser& closer) {
  const std::span<char> into = buffers.bytes();
  const std::span<char> control = buffers.control();
  iovec bytes{into.data(), into.size()};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n < 0 || message.msg_controllen == 0) return n;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: three descriptors leave 12 bytes after it, and 12 / 4 = 3.
    const size_t count = std::min((part->cmsg_len - CMSG_LEN(0)) / sizeof(int), kMaxPassedPerRead);
    std::array<int, kMaxPassedPerRead> fds;
    std::memcpy(fds.data(), CMSG_DATA(part), count * sizeof(int));
    closer.close(uid, std::span<const int>(fds.data(), count));
  }
  return n;
}

namespace {

bool unreadBytes(int fd) {
  int unread = 0;
  // A failed query counts as unread bytes, so a doubtful connection goes to the closer.
  return ioctl(fd, FIONREAD, &unread) != 0 || unread > 0;
}

}  // namespace

bool pastShare(int fd, uid_t uid, DescriptorCloser& closer) {
  // The system call comes last, made only when the counts already say the user is short of room.
  return closer.waiting() > 0 && !closer.hasRoom(uid, kMaxPassedPerRead) && unreadBytes(fd);
}

void closeConnection(UniqueFd conn, uid_t uid, DescriptorCloser& closer) {
  if (!conn.valid()) return;
  // The peer sees the end now, whenever the closer gets to it.
  shutdown(conn.get(), SHUT_RDWR);
  if (!unreadBytes(conn.get())) return;
  // Released first, so that `conn` does not close the same number a second time.
  const int fd = conn.release();
  closer.close(uid, std::span<const int>(&fd, 1));
}
