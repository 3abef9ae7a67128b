#include "actions/host_queries.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "protocol/writer.h"
#include "runner/capture_buffer.h"
#include "runner/host_command.h"

namespace {

// The output is escaped into the reply as it arrives, so that a large one is
// ready to send once the program ends. Escaping can make the reply several
// times the output, so past an eighth of the output bound (32 MiB in the
// service, far above a usual account list) the rest is only kept, as the
// runner would keep it, and escaped at the end: a program that floods until it
// is killed costs about the bound, not a multiple of it.
class ReplyFromOutput {
 public:
  explicit ReplyFromOutput(size_t maxOutputBytes)
      : streamedBytes_(maxOutputBytes / 8), rest_(maxOutputBytes) {}

  void take(std::string_view piece) {
    if (rest_.size() == 0 && reply_.size() + piece.size() <= streamedBytes_) {
      reply_.append(piece);
      return;
    }
    // The runner stops at the bound, so the rest always has room.
    while (!piece.empty()) {
      const std::span<char> room = rest_.room();
      const size_t n = std::min(room.size(), piece.size());
      std::memcpy(room.data(), piece.data(), n);
      rest_.commit(n);
      piece.remove_prefix(n);
    }
  }

  std::string finish() {
    reply_.append(rest_.take());
    return reply_.finish();
  }

 private:
  size_t streamedBytes_;
  StreamedReply reply_;
  CaptureBuffer rest_;
};

Async<Response> streamRun(ChildRunner& runner, const HostCommand& command, const RunLimits& limits,
                          Timer* abandon) {
  ReplyFromOutput reply(limits.maxOutputBytes);
  const OutputSink sink = [&reply](std::string_view piece) {
    reply.take(piece);
    return true;
  };
  RunOutput run = co_await runCombined(runner, command, limits, abandon, &sink);
  if (run.err) co_return responseFromRun(std::move(run));
  Response result;
  result.Success = true;
  result.Encoded = reply.finish();
  co_return result;
}

}  // namespace

Response responseFromRun(RunOutput run) {
  Response result;
  if (run.err) {
    result.Error = std::move(run.err.text);
  } else {
    result.Success = true;
    result.Data = std::move(run.output);
  }
  return result;
}

Async<Response> getUsers(ChildRunner& runner, const RunLimits& limits, Timer* abandon) {
  static const HostCommand command{
      "bash", {"-c", "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'"}};
  co_return co_await streamRun(runner, command, limits, abandon);
}

Async<Response> getSambaStatus(ChildRunner& runner, const RunLimits& limits, Timer* abandon) {
  static const HostCommand command{"smbstatus", {"-f"}};
  co_return co_await streamRun(runner, command, limits, abandon);
}
