#include "protocol/writer.h"

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace {

bool passesUnchanged(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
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

// U+2028 and U+2029 are line terminators in JavaScript, so they are escaped.
bool isLineOrParagraphSeparator(std::string_view sequence) {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t pending = 0;  // start of the bytes not yet copied to `out`
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (passesUnchanged(c)) {
      ++i;
      continue;
    }
    size_t length = c < 0x80 ? 1 : wellFormedLength(text.substr(i));
    std::string_view sequence = text.substr(i, length);
    if (length > 1 && !isLineOrParagraphSeparator(sequence)) {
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
  out += '"';
}

std::string encodeResponse(const Response& response) {
  std::string out;
  out.reserve(40 + (response.Data ? response.Data->size() : 0) + response.Error.size());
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
