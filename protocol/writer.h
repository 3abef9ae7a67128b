#pragma once
// Turns a Response into the exact bytes of the reply: one compact JSON object,
// members in the order success, data, error, and one final line feed. The whole
// reply is built in memory so the handler can send it with a single write.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/claim.h"
#include "base/shared_budget.h"
#include "protocol/response.h"

std::string encodeResponse(const Response& response);

// Appends `text` as a JSON string: HTML-sensitive characters, U+2028/U+2029 and
// control bytes escaped, each byte that begins no well-formed UTF-8 sequence
// written as \ufffd. The output is always valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// A successful reply whose data arrives in pieces (a host program's output):
// each piece is escaped into it as it comes, so the reply is whole as soon as
// the last one is in, written exactly as encodeResponse writes {true, <the
// pieces>}. Escaping can make the data up to six times the pieces, so the data
// is bounded as they are, and the memory the reply holds is claimed from
// `claim` before it is taken: a reply that would pass its bound or the budget
// fails, before anything is allocated.
class StreamedReply {
 public:
  // `like`, a size of output like the one to come (the program's last), sizes
  // the first room, so that a like output is escaped with no growth and no
  // copy; where the budget cannot give that room, the reply grows as without.
  StreamedReply(size_t maxDataBytes, Claim<SharedBudget>& claim, std::optional<size_t> like);
  // False when the reply would pass its bound or the budget.
  bool append(std::string_view piece);
  // The whole reply, moved out.
  std::string finish();

 private:
  void escape(std::string_view piece);
  bool grow(size_t needed);
  bool growTo(size_t next, size_t needed);

  size_t maxReplyBytes_;
  size_t guessedRoom_;
  Claim<SharedBudget>& claim_;
  std::string reply_;
  std::string tail_;  // at most 4 bytes: a sequence the next piece may complete
};
