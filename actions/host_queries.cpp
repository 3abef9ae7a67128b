#include "actions/host_queries.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol/writer.h"
#include "runner/host_command.h"

namespace {

// The output is escaped into the reply as it arrives, all the way, so that the
// run holds the reply alone (the runner reads through one buffer per loop),
// and the reply is ready to send once the program ends. Escaping can make the
// reply up to six times the output, so the reply's data is bounded as the
// output is: past the bound the run fails "output too large". The reply grows
// by half at a time into a fresh buffer of exactly that size, and what it
// holds (both buffers while one is copied into the other) is claimed first
// from the budget shared by every reply: a run that would pass it fails the
// same way, before anything is allocated.
//
// Its first room is a guess from the program's last output on this loop, so
// that an output like the last one is escaped into one buffer, with no growth
// and no copy; where the budget cannot give that room, the reply grows as it
// would without a guess.
class ReplyFromOutput {
 public:
  ReplyFromOutput(size_t maxDataBytes, OutputClaim& claim, std::optional<size_t> lastOutput)
      : maxReplyBytes_(maxDataBytes + kFrameBytes),
        guessedRoom_(lastOutput ? roomLike(*lastOutput) : 0),
        claim_(claim) {}

  // False when the reply would pass its bound or the budget.
  bool take(std::string_view piece) {
    while (!piece.empty()) {
      const std::string_view part = piece.substr(0, kPartBytes);
      piece.remove_prefix(part.size());
      const size_t needed =
          reply_.size() + StreamedReply::kMostPerByte * part.size() + StreamedReply::kMostAtEnd;
      if (needed > reply_.capacity() && !grow(needed)) return false;
      reply_.append(part);
      if (reply_.size() > maxReplyBytes_) return false;
    }
    return true;
  }

  std::string finish() { return reply_.finish(); }

 private:
  // The opening, the closing and their quotation marks, with room to spare.
  static constexpr size_t kFrameBytes = 64;
  static constexpr size_t kFirstBytes = 4096;
  // Pieces are escaped this much at a time, so that room for the most one
  // part can become is a small slack above the bound.
  static constexpr size_t kPartBytes = 64 * 1024;

  // Room for a reply of `bytes` and for the most its last part can become.
  static size_t roomFor(size_t bytes, size_t lastPart = kPartBytes) {
    return bytes + StreamedReply::kMostPerByte * lastPart + StreamedReply::kMostAtEnd;
  }
  // Room for an output like one of `bytes` that escaping leaves as it is,
  // grown by a sixteenth.
  static size_t roomLike(size_t bytes) {
    return roomFor(kFrameBytes + bytes + bytes / 16, std::min(bytes, kPartBytes));
  }

  bool grow(size_t needed) {
    const size_t held = reply_.capacity();
    const size_t step = std::max({needed, held + held / 2, kFirstBytes});
    // A guess that the last step would pass anyway is worth nothing.
    const size_t guess = std::exchange(guessedRoom_, 0);
    const bool guessHelps = guess > step && guess + guess / 2 <= maxReplyBytes_;
    return (guessHelps && growTo(guess, needed)) || growTo(step, needed);
  }

  bool growTo(size_t next, size_t needed) {
    const size_t held = reply_.capacity();
    // A step that would leave the next one past the bound goes there at once:
    // a growth holds the old bytes and their copy, so the last one starts
    // from no more than two thirds of the bound, and room not yet written
    // costs no memory.
    if (next + next / 2 > maxReplyBytes_) next = std::max(needed, roomFor(maxReplyBytes_));
    if (!claim_.set(held + next)) return false;
    reply_.growTo(next);
    claim_.set(next);  // gives the old buffer's part back
    return true;
  }

  size_t maxReplyBytes_;
  size_t guessedRoom_;
  OutputClaim& claim_;
  StreamedReply reply_;
};

Async<Response> streamRun(ChildRunner& runner, const HostCommand& command, const RunLimits& limits,
                          Alarm* abandon, OutputClaim& claim) {
  Response result;
  {
    ReplyFromOutput reply(limits.maxOutputBytes, claim, runner.lastOutputs.of(command.name));
    const OutputSink sink = [&reply](std::string_view piece) { return reply.take(piece); };
    Error err = co_await runCombined(runner, command, limits, sink, abandon);
    if (!err) {
      result.Success = true;
      result.Encoded = reply.finish();
      co_return result;
    }
    result.Error = std::move(err.text);
  }
  claim.set(0);  // the reply made so far is gone
  co_return result;
}

}  // namespace

Async<Response> getUsers(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                         OutputClaim& claim) {
  static const HostCommand command{
      "bash", {"-c", "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'"}};
  co_return co_await streamRun(runner, command, limits, abandon, claim);
}

Async<Response> getSambaStatus(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                               OutputClaim& claim) {
  static const HostCommand command{"smbstatus", {"-f"}};
  co_return co_await streamRun(runner, command, limits, abandon, claim);
}
