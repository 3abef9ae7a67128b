#include "protocol/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace {

// Printable ASCII but the quotation mark, the backslash and the HTML-sensitive
// <, > and &: the bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kPassesUnchanged = [] {
  std::array<bool, 256> passes{};
  for (unsigned c = 0x20; c < 0x80; ++c) passes[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) passes[c] = false;
  return passes;
}();

// The word tests below read bytes in memory order from the lowest bits up, so
// a word is loaded least significant byte first whatever the target.
uint64_t loadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Nonzero when a byte of `word` is below `n` (at most 0x80); exact as to whether one is.
inline uint64_t anyBelow(uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighBits;
}
inline uint64_t anyEqual(uint64_t word, unsigned char b) {
  return anyBelow(word ^ (kOnes * b), 1);
}

// Whether a byte of `word` needs a look: a control byte, any byte of a multi-byte
// sequence, or one of the five. Pairs that differ in one bit share a test:
// '"' (0x22) and '&' (0x26) with bit 2 set, '<' (0x3C) and '>' (0x3E) with bit 1.
inline uint64_t needsLook(uint64_t word) {
  return (word & kHighBits) | anyBelow(word, 0x20) | anyEqual(word | (kOnes * 0x04), '&') |
         anyEqual(word | (kOnes * 0x02), '>') | anyEqual(word, '\\');
}

// Eight bytes at a time, then byte by byte: returns the index of the first byte
// at or after `i` that does not pass unchanged. The lowest byte a test marks is
// always a true one (a false mark needs a borrow from a true one below it).
size_t endOfPlainRun(std::string_view text, size_t i) {
  for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
    if (uint64_t marked = needsLook(loadWord(text.data() + i)); marked != 0) {
      return i + static_cast<size_t>(std::countr_zero(marked)) / 8;  // bytes in memory order
    }
  }
  while (i < text.size() && kPassesUnchanged[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// U+2028 and U+2029 are line terminators in JavaScript, so they are escaped.
bool isLineOrParagraphSeparator(std::string_view sequence) {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      appendHexByte(out, c);
  }
}

// The escaped form of `text`, without the quotation marks.
void appendEscaped(std::string& out, std::string_view text) {
  size_t pending = 0;  // start of the bytes not yet copied to `out`
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kPassesUnchanged[c]) {
      i = endOfPlainRun(text, i + 1);
      continue;
    }
    size_t length = c < 0x80 ? 1 : wellFormedLength(text.substr(i));
    std::string_view sequence = text.substr(i, length);
    if (length > 1 && (c != 0xE2 || !isLineOrParagraphSeparator(sequence))) {
      i += length;
      continue;
    }
    out.append(text.substr(pending, i - pending));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (length == 1) {
      appendAsciiEscape(out, c);
      ++i;
    } else {
      out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
      i += length;
    }
    pending = i;
  }
  out.append(text.substr(pending));
}

// Where a piece may be cut so that each side escapes as the whole would: any
// sequence that starts before the cut also ends before it. Only a lead byte in
// the last three can begin a sequence that the next piece completes, so the
// tail from it waits; every other byte's escape depends on nothing after it.
size_t safeCut(std::string_view text) {
  const size_t from = text.size() < 3 ? 0 : text.size() - 3;
  for (size_t i = text.size(); i > from; --i) {
    auto c = static_cast<unsigned char>(text[i - 1]);
    if (c >= 0xC0) return i - 1;
    if (c < 0x80) return text.size();
  }
  return text.size();
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

std::string encodeResponse(const Response& response) {
  constexpr size_t kFrame = 48;  // the member names, quotation marks, braces and line feed
  std::string out;
  out.reserve(kFrame + (response.Data ? response.Data->size() : 0) + response.Error.size());
  out += response.Success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":";
  if (response.Data) {
    appendJsonString(out, *response.Data);
  } else {
    out += "null";
  }
  if (!response.Error.empty()) {
    out += ",\"error\":";
    appendJsonString(out, response.Error);
  }
  out += "}\n";
  return out;
}

// The reply grows by half at a time into a fresh buffer of exactly that size,
// and what it holds (both buffers while one is copied into the other) is
// claimed first.
namespace {

constexpr std::string_view kOpening = "{\"success\":true,\"data\":\"";
// The most bytes one byte of a piece can become (\u00XX, \ufffd), and the
// most that the end adds: so much room lets a piece, or the end, in without
// the reply growing by itself.
constexpr size_t kMostPerByte = 6;
constexpr size_t kMostAtEnd = 4 * kMostPerByte + 3;
// The opening, the closing and their quotation marks, with room to spare.
constexpr size_t kFrameBytes = 64;
constexpr size_t kFirstBytes = 4096;
// Pieces are escaped this much at a time, so that room for the most one part
// can become is a small slack above the bound.
constexpr size_t kPartBytes = 64 * 1024;

// Room for a reply of `bytes` and for the most its last part can become.
size_t roomFor(size_t bytes, size_t lastPart = kPartBytes) {
  return bytes + kMostPerByte * lastPart + kMostAtEnd;
}

// Room for an output like one of `bytes` that escaping leaves as it is, grown
// by a sixteenth.
size_t roomLike(size_t bytes) {
  return roomFor(kFrameBytes + bytes + bytes / 16, std::min(bytes, kPartBytes));
}

}  // namespace

StreamedReply::StreamedReply(size_t maxDataBytes, Claim<SharedBudget>& claim,
                             std::optional<size_t> like)
    : maxReplyBytes_(maxDataBytes + kFrameBytes),
      guessedRoom_(like ? roomLike(*like) : 0),
      claim_(claim),
      reply_(kOpening) {}

bool StreamedReply::append(std::string_view piece) {
  while (!piece.empty()) {
    const std::string_view part = piece.substr(0, kPartBytes);
    piece.remove_prefix(part.size());
    const size_t needed = reply_.size() + tail_.size() + kMostPerByte * part.size() + kMostAtEnd;
    if (needed > reply_.capacity() && !grow(needed)) return false;
    escape(part);
    if (reply_.size() + tail_.size() > maxReplyBytes_) return false;
  }
  return true;
}

std::string StreamedReply::finish() {
  appendEscaped(reply_, tail_);
  tail_.clear();
  reply_ += "\"}\n";
  return std::move(reply_);
}

void StreamedReply::escape(std::string_view piece) {
  if (!tail_.empty()) {
    // The bytes that may complete the waiting sequence join it first.
    size_t joined = 0;
    while (joined < piece.size() && tail_.size() + joined < 4 && isContinuation(piece[joined])) {
      ++joined;
    }
    tail_.append(piece.substr(0, joined));
    piece.remove_prefix(joined);
    if (piece.empty() && tail_.size() < 4) return;
    appendEscaped(reply_, tail_);
    tail_.clear();
  }
  const size_t cut = safeCut(piece);
  appendEscaped(reply_, piece.substr(0, cut));
  tail_.assign(piece.substr(cut));
}

bool StreamedReply::grow(size_t needed) {
  const size_t held = reply_.capacity();
  const size_t step = std::max({needed, held + held / 2, kFirstBytes});
  // A guess that the last step would pass anyway is worth nothing.
  const size_t guess = std::exchange(guessedRoom_, 0);
  const bool guessHelps = guess > step && guess + guess / 2 <= maxReplyBytes_;
  return (guessHelps && growTo(guess, needed)) || growTo(step, needed);
}

bool StreamedReply::growTo(size_t next, size_t needed) {
  const size_t held = reply_.capacity();
  // A step that would leave the next one past the bound goes there at once: a
  // growth holds the old bytes and their copy, so the last one starts from no
  // more than two thirds of the bound, and room not yet written costs no memory.
  if (next + next / 2 > maxReplyBytes_) next = std::max(needed, roomFor(maxReplyBytes_));
  if (!claim_.set(held + next)) return false;
  // A string asked to grow in place may double its capacity past what was
  // asked; a fresh one takes exactly the request.
  std::string bigger;
  bigger.reserve(next);
  bigger.append(reply_);
  reply_ = std::move(bigger);
  claim_.set(next);  // gives the old buffer's part back
  return true;
}
