#pragma once
// The reply record. Written as {"success":...,"data":...[,"error":...]} by
// encodeResponse (protocol/writer.h); an empty Response is a plain failure
// without a text.

#include <optional>
#include <string>

struct Response {
  bool Success = false;
  std::optional<std::string> Data;  // written as null when nothing is held
  std::string Error;                // the "error" member is left out when empty
};
