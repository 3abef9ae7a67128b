#include "handler/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "base/socket_path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "handler/dispatch.h"
#include "handler/passed_descriptors.h"
#include "loop/alarm.h"
#include "loop/watch.h"
#include "protocol/decoder.h"
#include "protocol/response.h"
#include "protocol/writer.h"

namespace {

// Every connection of a thread reads through this one buffer; the decoder
// keeps only what the request needs, so a waiting connection holds no buffer.
thread_local std::array<char, 64 * 1024> readBuffer;

// The socket layer's text: local address, then the peer, which is unnamed.
std::string readFailure(const Error& cause) {
  return Error::wrap(std::string("read unix ") + kSocketPath + "->@", cause).text;
}

Response failed(std::string text) {
  Response result;
  result.Error = std::move(text);
  return result;
}

// The reply for a connection whose allocation failed: a constant, since
// encoding one could fail the same way.
constexpr std::string_view kOutOfMemoryReply =
    "{\"success\":false,\"data\":null,\"error\":\"out of memory\"}\n";

// The whole reply, waiting for room when the socket buffer is full, for at
// most `limits.replyTaken` (or until the stop's grace ends); a failed write
// ends it and is ignored. What the socket has not taken yet is charged to the
// user meanwhile.
Async<void> sendReply(EventLoop& loop, Watch& watch, int fd, uid_t uid, const std::string& reply,
                      const RequestLimits& limits, bool& replyStarted) {
  Alarm taken(loop);
  taken.expireAfter(limits.replyTaken);
  // Nor does a peer that does not read hold the stop past its grace.
  const StopNotice notice(limits.runs, loop, taken);
  BacklogCharge backlog(limits.runs, uid);
  for (size_t sent = 0; sent < reply.size();) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      replyStarted = true;
      sent += static_cast<size_t>(n);
      if (reply.size() - sent < backlog.charged()) backlog.set(reply.size() - sent);
    } else if (errno == EAGAIN) {
      backlog.set(reply.size() - sent);
      if (co_await watch.writable(&taken) != Wake::ready) break;
    } else if (errno != EINTR) {
      break;
    }
  }
}

// Everything after the read, in a frame of its own (not inlined, so it is not
// merged into the caller's), so that a connection waiting for its request
// carries none of it.
[[gnu::noinline]] Async<void> answer(EventLoop& loop, ChildRunner& runner, Watch& watch, int fd,
                                     uid_t uid, Decoder& decoder, const char* limitText,
                                     const RequestLimits& limits, bool& replyStarted) {
  OutputClaim replyMemory(limits.outputs);  // given back once the reply has gone
  std::string reply;
  {
    std::optional<Response> result;
    if (limitText != nullptr) {
      decoder = Decoder();  // the request's memory goes back before the write
      result = failed(limitText);
    } else {
      Result<Command> cmd = decoder.take();
      if (cmd.ok()) {
        Alarm gone(loop);
        result = co_await dispatch(
            loop, cmd.value,
            HostRun{runner, limits.runs, uid, watch, gone, limits.run, replyMemory});
      } else {
        result = failed(std::move(cmd.err.text));
      }
    }
    if (!result) co_return;  // the client went before its program ran: nobody to answer
    reply = encodeResponse(std::move(*result));
  }  // only the encoded reply stays while the peer takes it in
  co_await sendReply(loop, watch, fd, uid, reply, limits, replyStarted);
}

// Reads one request, then answers it; owns the connection, which closes as
// this frame goes (or at once, should the frame not be made).
Async<void> serve(EventLoop& loop, ChildRunner& runner, UniqueFd conn, uid_t uid,
                  const RequestLimits& limits) {
  const int fd = conn.get();
  {
    Watch watch(loop, fd);  // goes before the descriptor closes
    bool replyStarted = false;
    bool outOfMemory = false;
    try {
      Alarm deadline(loop);
      deadline.expireAfter(limits.arrival);
      Decoder decoder;
      const char* limitText = nullptr;  // set when a limit, not the request, ended the read
      {
        // Given back once the request is read; the reply needs none of it.
        BudgetClaim claim(limits.shared);
        // The end of the stop's grace expires the deadline early; what has
        // arrived by then is still read, and a complete request answered.
        const StopNotice notice(limits.runs, loop, deadline);
        bool stopping = false;
        for (;;) {
          // A user whose descriptors wait to be closed sends no more while past its share.
          if (pastShare(fd, uid, limits.passed)) {
            limitText = "too many descriptors passed for this user";
            break;
          }
          ssize_t n = receive(fd, readBuffer, uid, limits.passed);
          if (n > 0) {
            if (decoder.feed(std::string_view(readBuffer.data(), static_cast<size_t>(n))) ==
                DecodeStep::done) {
              break;
            }
            if (decoder.bufferedBytes() > limits.maxBufferedBytes) {
              limitText = "request too large";
              break;
            }
            if (!claim.cover(decoder.bufferedBytes())) {
              limitText = "too many large requests at once";
              break;
            }
          } else if (n == 0) {
            decoder.finish();
            break;
          } else if (errno == EAGAIN) {
            if (stopping) {
              limitText = "service is stopping";
              break;
            }
            Wake wake = co_await watch.readable(&deadline);
            if (wake == Wake::timedOut) {
              stopping = limits.runs.ended();
              if (stopping) continue;
              limitText = "request timed out";
              break;
            }
            if (wake == Wake::failed) {
              decoder.failRead(readFailure(sysError("epoll_ctl", watch.error())));
              break;
            }
          } else if (errno != EINTR) {
            decoder.failRead(readFailure(sysError("read", errno)));
            break;
          }
        }
      }
      deadline.cancel();
      co_await answer(loop, runner, watch, fd, uid, decoder, limitText, limits, replyStarted);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // what the request and its reply held is back by now
    }
    if (outOfMemory && !replyStarted) {
      send(fd, kOutOfMemoryReply.data(), kOutOfMemoryReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }  // the watch is gone: the descriptor may now close, here or on the closer's thread
  closeConnection(std::move(conn), uid, limits.passed);
}

}  // namespace

// The serving coroutine runs under this one, rather than being the detached
// task itself: clang 14 with sanitizers drops the code after the final await of
// a detached task that first awaited a descriptor, which left connections open.
// `slot` stays in this frame, so it is given back once the connection is closed.
DetachedTask handleConnection(EventLoop& loop, ChildRunner& runner, UniqueFd conn,
                              ConnectionSlot slot, const RequestLimits& limits) {
  try {
    co_await serve(loop, runner, std::move(conn), slot.uid(), limits);
  } catch (const std::bad_alloc&) {
    // serve's own frame could not be made; its argument closed the connection.
  }
}

void refuseConnection(UniqueFd conn, uid_t uid, std::string_view text, DescriptorCloser& passed) {
  const int fd = conn.get();
  try {
    const std::string reply = encodeResponse(failed(std::string(text)));
    // A fresh socket's buffer takes a reply this small at once.
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Take in a request that already arrived: closing with unread bytes resets
    // the connection, and a peer reading to the end would get an error, not the end.
    ssize_t ignored = receive(fd, readBuffer, uid, passed);
    (void)ignored;
  } catch (const std::bad_alloc&) {
    // the close alone tells the client
  }
  closeConnection(std::move(conn), uid, passed);
}
