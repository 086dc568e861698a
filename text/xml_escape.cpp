#include "text/xml_escape.h"

#include "text/utf8.h"

namespace xml {

void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    utf8::Decoded decoded = utf8::decode(text);
    char32_t cp = decoded.codePoint;
    text.remove_prefix(decoded.length);
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\t':
        out += "&#9;";
        continue;
      case '\n':
        out += "&#10;";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0xfffe || cp == 0xffff) cp = utf8::kReplacement;
    utf8::append(out, cp);
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

}  // namespace xml
