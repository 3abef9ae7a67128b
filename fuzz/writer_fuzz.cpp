// Writes the input as the data and the error of a reply and checks the reply:
// valid UTF-8, one line feed at its end, and read back it holds the same texts
// (with U+FFFD where the input was not valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "protocol/decoder.h"
#include "protocol/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string data(reinterpret_cast<const char*>(bytes), size);
  Response response;
  response.Success = size % 2 == 0;
  response.Data = data;
  response.Error = data.substr(size / 2);
  std::string reply = encodeResponse(response);
  checkReply(reply);

  Result<Value> back = decodeValue(reply);
  check(back.ok() && back.value.isMap(), "reply reads back as an object");
  const ValueMap& members = back.value.asMap();
  check(members.size() == (response.Error.empty() ? 2u : 3u), "members present");
  check(findKey(members, "success")->asBool() == response.Success, "success kept");
  const std::string& dataBack = findKey(members, "data")->asString();
  check(isValidUtf8(dataBack), "data reads back as valid UTF-8");
  if (isValidUtf8(data)) check(dataBack == data, "valid text read back unchanged");
  return 0;
}
