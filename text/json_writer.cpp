#include "text/json_writer.h"

#include <cstddef>

#include "base/ascii.h"
#include "text/utf8.h"

namespace json {
namespace {

// True for the ASCII bytes that go out unchanged.
constexpr bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plainFrom = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  auto flush = [&] { out.append(text, plainFrom, i - plainFrom); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isPlain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded decoded = utf8::decode(text.substr(i));
      const bool broken = decoded.length == 1;  // one byte of an invalid sequence
      const bool separator = decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029;
      if (!broken && !separator) {
        i += decoded.length;
        continue;
      }
      flush();
      out.append(broken ? "\\ufffd" : decoded.codePoint == 0x2028 ? "\\u2028" : "\\u2029");
      i += decoded.length;
      plainFrom = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control bytes, < > &
        out.append("\\u00");
        out.push_back(ascii::hexDigit(c >> 4));
        out.push_back(ascii::hexDigit(c));
        break;
    }
    plainFrom = ++i;
  }
  flush();
  out.push_back('"');
}

std::string writeObject(const std::map<std::string, std::string, std::less<>>& members) {
  std::string out;
  std::size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.size() + 6;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out.push_back(',');
    appendString(out, key);
    out.push_back(':');
    appendString(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace json
