#include "handler/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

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

// The socket layer's text: local address, then the peer, which is unnamed.
std::string readFailure(std::string_view address, const Error& cause) {
  return Error::wrap("read unix " + std::string(address) + "->@", cause).text;
}

std::string failedReply(std::string text) {
  return encodeResponse(Response{false, std::nullopt, std::move(text)});
}

// The reply for a connection whose allocation failed: a constant, since
// encoding one could fail the same way.
constexpr std::string_view kOutOfMemoryReply =
    "{\"success\":false,\"data\":null,\"error\":\"out of memory\"}\n";

// What one read of the request came to.
enum class ReadStep : uint8_t {
  more,        // read again
  wouldBlock,  // nothing more has arrived yet
  ended,       // the request is complete, failed or past a limit (`limitText`)
};

// One read into the decoder, outside the connection's frame, so that what it
// uses is not kept while the connection waits.
ReadStep readSome(int fd, uid_t uid, ReadBuffers& buffers, Decoder& decoder,
                  Claim<SharedBudget>& claim, const Serving& serving, const char*& limitText) {
  const RequestLimits& limits = serving.limits;
  // A user whose descriptors wait to be closed sends no more while past its share.
  if (pastShare(fd, uid, limits.passed)) {
    limitText = "too many descriptors passed for this user";
    return ReadStep::ended;
  }
  const ssize_t n = receive(fd, buffers, uid, limits.passed);
  if (n > 0) {
    if (decoder.feed(std::string_view(buffers.bytes().data(), static_cast<size_t>(n))) ==
        DecodeStep::done) {
      return ReadStep::ended;
    }
    if (decoder.bufferedBytes() > limits.maxBufferedBytes) {
      limitText = "request too large";
      return ReadStep::ended;
    }
    if (!coverRequest(claim, decoder.bufferedBytes(), limits.freeBufferedBytes)) {
      limitText = "too many large requests at once";
      return ReadStep::ended;
    }
    return ReadStep::more;
  }
  if (n == 0) {
    decoder.finish();
    return ReadStep::ended;
  }
  if (errno == EAGAIN) return ReadStep::wouldBlock;
  if (errno == EINTR) return ReadStep::more;
  decoder.failRead(readFailure(serving.address, sysError("read", errno)));
  return ReadStep::ended;
}

// The whole reply, waiting for room when the socket buffer is full, for at
// most `limits.replyTaken` (or until the stop's grace ends); a failed write
// ends it and is ignored. What the socket has not taken yet is charged to the
// user meanwhile.
Async<void> sendReply(EventLoop& loop, Watch& watch, int fd, uid_t uid, std::string_view reply,
                      const Serving& serving, bool& replyStarted) {
  const RequestLimits& limits = serving.limits;
  Alarm taken(loop);
  taken.expireAfter(limits.replyTaken);
  // Nor does a peer that does not read hold the stop past its grace.
  const Stop::Notice notice(serving.stop, loop, taken, Stop::graceOver);
  ReplyBacklog backlogOf{limits.runs, uid};
  Claim<ReplyBacklog> backlog(backlogOf);
  for (size_t sent = 0; sent < reply.size();) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      replyStarted = true;
      sent += static_cast<size_t>(n);
      if (reply.size() - sent < backlog.held()) backlog.set(reply.size() - sent);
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
                                     const Serving& serving, bool& replyStarted) {
  const RequestLimits& limits = serving.limits;
  std::optional<Reply> reply;
  if (limitText != nullptr) {
    decoder = Decoder(limits.maxNesting);  // the request's memory goes back before the write
    reply = Reply{failedReply(limitText), nullptr};
  } else {  // the request goes with this block: only the encoded reply stays while it is sent
    Result<Command> cmd = decoder.take();
    if (cmd.ok()) {
      Alarm gone(loop);
      reply = co_await dispatch(loop, cmd.value,
                                HostRun{runner, limits.runs, limits.sharedRuns, serving.stop, uid,
                                        watch, gone, limits.run, limits.outputs});
      if (!reply) co_return;  // the client went before its answer was made: nobody to answer
    } else {
      reply = Reply{failedReply(std::move(cmd.err.text)), nullptr};
    }
  }
  co_await sendReply(loop, watch, fd, uid, reply->bytes(), serving, replyStarted);
}

// Reads one request, then answers it; owns the connection, which closes as
// this frame goes (or at once, should the frame not be made), and then gives
// its slot back (parameters go in reverse order).
Async<void> serve(EventLoop& loop, const LoopServing& ofLoop, ConnectionSlot slot, UniqueFd conn,
                  const Serving& serving) {
  // No locals beside what the waits need: each would stay in the frame.
  {
    Watch watch(loop, conn.get());  // goes before the descriptor closes
    bool replyStarted = false;
    bool outOfMemory = false;
    try {
      Alarm deadline(loop);
      deadline.expireAfter(serving.limits.arrival);
      Decoder decoder(serving.limits.maxNesting);
      const char* limitText = nullptr;  // set when a limit, not the request, ended the read
      {
        // Given back once the request is read; the reply needs none of it.
        Claim<SharedBudget> claim(serving.limits.shared);
        // The end of the stop's grace expires the deadline early; what has
        // arrived by then is still read, and a complete request answered.
        const Stop::Notice notice(serving.stop, loop, deadline, Stop::graceOver);
        bool stopping = false;
        for (;;) {
          const ReadStep step =
              readSome(conn.get(), slot.uid(), ofLoop.buffers, decoder, claim, serving, limitText);
          if (step == ReadStep::more) continue;
          if (step == ReadStep::ended) break;
          if (stopping) {
            limitText = "service is stopping";
            break;
          }
          const Wake wake = co_await watch.readable(&deadline);
          if (wake == Wake::timedOut) {
            stopping = serving.stop.taken(Stop::graceOver);
            if (stopping) continue;
            limitText = "request timed out";
            break;
          }
          if (wake == Wake::failed) {
            decoder.failRead(readFailure(serving.address, sysError("epoll_ctl", watch.error())));
            break;
          }
        }
      }
      deadline.cancel();
      co_await answer(loop, ofLoop.runner, watch, conn.get(), slot.uid(), decoder, limitText,
                      serving, replyStarted);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // what the request and its reply held is back by now
    }
    if (outOfMemory && !replyStarted) {
      send(conn.get(), kOutOfMemoryReply.data(), kOutOfMemoryReply.size(),
           MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }  // the watch is gone: the descriptor may now close, here or on the closer's thread
  closeConnection(std::move(conn), slot.uid(), serving.limits.passed);
}

}  // namespace

// The connection's one frame is serve's, detached: a waiting connection holds
// nothing else.
void handleConnection(EventLoop& loop, const LoopServing& ofLoop, UniqueFd conn,
                      ConnectionSlot slot, const Serving& serving) {
  try {
    detach(serve(loop, ofLoop, std::move(slot), std::move(conn), serving));
  } catch (const std::bad_alloc&) {
    // serve's frame could not be made; its arguments closed the connection and gave the slot back.
  }
}

void refuseConnection(UniqueFd conn, uid_t uid, std::string_view text, const RequestLimits& limits,
                      ReadBuffers& buffers) {
  const int fd = conn.get();
  try {
    const std::string reply = failedReply(std::string(text));
    // A fresh socket's buffer takes a reply this small at once.
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Take in a request that already arrived: closing with unread bytes resets
    // the connection, and a peer reading to the end would get an error, not the end.
    ssize_t ignored = receive(fd, buffers, uid, limits.passed);
    (void)ignored;
  } catch (const std::bad_alloc&) {
    // the close alone tells the client
  }
  closeConnection(std::move(conn), uid, limits.passed);
}
