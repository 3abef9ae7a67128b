#pragma once
// A connection's bytes read so that descriptors sent with them arrive in the
// service's table (close-on-exec) instead of being dropped by the kernel,
// whose last close would then run, and maybe block, on the loop's thread;
// they go to the closer at once. The same for a connection's close: one that
// may still hold such descriptors unread is closed by the closer too.

#include <sys/types.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "handler/descriptor_closer.h"
#include "handler/read_buffers.h"

// As read(2) on the connection `fd` of `uid` into `buffers.bytes()`, handing
// what came with the bytes to `closer`; credentials are ignored.
ssize_t receive(int fd, ReadBuffers& buffers, uid_t uid, DescriptorCloser& closer);

// Whether the next read of `uid`'s connection `fd` would be past the user's
// share: some of its descriptors wait, a full message more would not fit, and
// bytes are there to read (so the refusal comes once the request has arrived).
bool pastShare(int fd, uid_t uid, DescriptorCloser& closer);

// Closes `conn` here, or through `closer` when bytes are left unread, which
// may carry descriptors. It is shut down first, so that none arrive in
// between and the peer sees the end at once.
void closeConnection(UniqueFd conn, uid_t uid, DescriptorCloser& closer);
