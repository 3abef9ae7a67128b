#pragma once
// Turns a Response into the exact bytes of the reply: one compact JSON object,
// members in the order success, data, error, and one final line feed. The whole
// reply is built in memory so the handler can send it with a single write.

#include <string>
#include <string_view>

#include "protocol/response.h"

std::string encodeResponse(const Response& response);
// The same, moving out a reply that was encoded already.
std::string encodeResponse(Response&& response);

// Appends `text` as a JSON string: HTML-sensitive characters, U+2028/U+2029 and
// control bytes escaped, each byte that begins no well-formed UTF-8 sequence
// written as \ufffd. The output is always valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// A successful reply whose data arrives in pieces (a host program's output):
// each piece is escaped as it comes, so the reply is whole as soon as the last
// one is in. Written exactly as encodeResponse writes {true, <the pieces>}.
class StreamedReply {
 public:
  // The most bytes one byte of a piece can become (\u00XX, \ufffd), and the
  // most that finish() adds: so much room lets a piece, or the end, in
  // without the reply growing by itself.
  static constexpr size_t kMostPerByte = 6;
  static constexpr size_t kMostAtEnd = 4 * kMostPerByte + 3;

  StreamedReply();
  void append(std::string_view piece);
  // The bytes held so far, the reply's frame included.
  size_t size() const { return reply_.size() + tail_.size(); }
  // The bytes of memory it holds, and their growth to exactly `bytes` (at
  // least size()), so that the caller decides what a large reply costs: a
  // fresh buffer takes the bytes held, and the old one goes at once.
  size_t capacity() const { return reply_.capacity(); }
  void growTo(size_t bytes);
  // The whole reply, moved out; Response::Encoded takes it.
  std::string finish();

 private:
  static constexpr std::string_view kOpening = "{\"success\":true,\"data\":\"";
  std::string reply_;
  std::string tail_;  // at most 4 bytes: a sequence the next piece may complete
};
