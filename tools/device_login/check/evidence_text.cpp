#include "tools/device_login/check/evidence_text.h"

#include "text/utf8.h"

namespace check {

namespace {

// The printable form of the character at the start of `rest`, and how many bytes it took.
std::string printableCharacter(std::string_view rest, bool quoted, std::size_t& consumed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto hexByte = [](unsigned char byte) {
    return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 15];
  };
  auto byte = static_cast<unsigned char>(rest.front());
  consumed = 1;
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (quoted && (byte == '"' || byte == '\\')) return std::string("\\") + static_cast<char>(byte);
  if (byte < 0x20 || byte == 0x7f) return hexByte(byte);
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  utf8::Decoded decoded = utf8::decode(rest);
  if (decoded.length == 1) return hexByte(byte);  // a byte of an invalid sequence
  consumed = decoded.length;
  char32_t cp = decoded.codePoint;
  // C1 controls, the line and paragraph separators, the byte-order mark and the two
  // non-characters that XML refuses are shown by number.
  if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
      cp == 0xffff) {
    std::string escape = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) escape += kDigits[(cp >> shift) & 15];
    return escape;
  }
  return std::string(rest.substr(0, decoded.length));
}

std::string excerpt(std::string_view text, std::size_t limit, bool quoted) {
  std::string out;
  while (!text.empty()) {
    std::size_t consumed = 0;
    std::string piece = printableCharacter(text, quoted, consumed);
    if (out.size() + piece.size() > limit) {
      out += "...";
      break;
    }
    out += piece;
    text.remove_prefix(consumed);
  }
  return out;
}

}  // namespace

std::string printableExcerpt(std::string_view text, std::size_t limit) {
  return excerpt(text, limit, false);
}

std::string quotedExcerpt(std::string_view text, std::size_t limit) {
  return "\"" + excerpt(text, limit, true) + "\"";
}

}  // namespace check
