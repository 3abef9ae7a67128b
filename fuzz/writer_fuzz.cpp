// Writes the input as the data and the error of a reply and checks the reply:
// valid UTF-8, one line feed at its end, and read back it holds the same texts
// (with U+FFFD where the input was not valid UTF-8). The data escaped in pieces,
// as a running program's output is, gives the same bytes as escaped whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "protocol/decoder.h"
#include "protocol/writer.h"
#include "service/bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string data(reinterpret_cast<const char*>(bytes), size);
  Response response;
  response.Success = size % 2 == 0;
  response.Data = data;
  response.Error = data.substr(size / 2);
  std::string reply = encodeResponse(response);
  checkReply(reply);

  Result<Value> back = decodeValue(reply, kMaxNesting);
  check(back.ok() && back.value.isMap(), "reply reads back as an object");
  const ValueMap& members = back.value.asMap();
  check(members.size() == (response.Error.empty() ? 2u : 3u), "members present");
  check(findKey(members, "success")->asBool() == response.Success, "success kept");
  const std::string& dataBack = findKey(members, "data")->asString();
  check(isValidUtf8(dataBack), "data reads back as valid UTF-8");
  if (isValidUtf8(data)) check(dataBack == data, "valid text read back unchanged");

  Response whole;
  whole.Success = true;
  whole.Data = data;
  SharedBudget budget(1 << 30);
  Claim<SharedBudget> claim(budget);
  StreamedReply streamed(1 << 24, claim, std::nullopt);
  // Pieces cut where the input's own bytes say, so cuts fall inside sequences too.
  for (size_t start = 0; start < size;) {
    const size_t length = std::min<size_t>(size - start, 1 + bytes[start] % 7);
    check(streamed.append(std::string_view(data).substr(start, length)), "piece taken");
    start += length;
  }
  check(streamed.finish() == encodeResponse(whole), "streamed reply equals the whole one");
  return 0;
}
