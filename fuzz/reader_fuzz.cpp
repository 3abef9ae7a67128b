// Feeds the input as one request, once in one piece and once in pieces of
// varying sizes, and checks that both give the same outcome; the outcome's
// reply must be a well-formed line. A lone number's range is checked both ways.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "protocol/decoder.h"
#include "protocol/number.h"
#include "protocol/writer.h"
#include "service/bounds.h"

namespace {

struct Outcome {
  DecodeStep step;
  size_t used;
  Result<Command> command;
};

// Piece sizes come from a small generator seeded by the input, so the plain
// JSON seeds stay plain JSON and still get split in many ways.
struct PieceSizes {
  uint32_t state;

  size_t next() {
    state = state * 1103515245u + 12345u;
    uint32_t r = state >> 16;
    return (r & 3) == 0 ? 1 + (r >> 2) % 4096 : 1 + (r >> 2) % 7;
  }
};

Outcome readInPieces(std::string_view data, size_t firstPiece, PieceSizes sizes) {
  Decoder decoder(kMaxNesting);
  size_t used = 0, pos = 0;
  DecodeStep step = DecodeStep::needMore;
  for (size_t piece = firstPiece; step == DecodeStep::needMore && pos < data.size();
       piece = sizes.next()) {
    std::string_view chunk = data.substr(pos, piece);
    step = decoder.feed(chunk);
    used += decoder.used();
    pos += chunk.size();
  }
  if (step == DecodeStep::needMore) decoder.finish();
  return {step, used, decoder.take()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  uint32_t seed = static_cast<uint32_t>(size);
  for (size_t i = 0; i < size && i < 16; ++i) seed = seed * 31 + bytes[i];

  Outcome whole = readInPieces(data, size, {seed});
  Outcome pieces = readInPieces(data, PieceSizes{seed}.next(), {seed ^ 0x9e3779b9u});
  check(whole.step == pieces.step, "same step");
  check(whole.used == pieces.used, "same bytes used");
  check(whole.used <= size, "used within the input");
  check(whole.command.err.text == pieces.command.err.text, "same failure");
  check(whole.command.value == pieces.command.value, "same command");

  // A number alone: its range judged from its digits agrees with its conversion.
  if (whole.command.err.text == "json: cannot unmarshal number into value of type Command") {
    std::string_view literal = data.substr(0, whole.used);
    literal.remove_prefix(std::min(literal.find_first_not_of(" \t\r\n"), literal.size()));
    check(isBeyondRange(literal) == !numberValue(literal), "range from digits agrees");
  }

  Response reply;
  reply.Data = whole.command.value.Action;
  reply.Error = whole.command.err.text;
  checkReply(encodeResponse(reply));
  return 0;
}
