#include "text/quoting.h"

#include <cstdint>

#include "text/printable.h"
#include "text/utf8.h"

namespace quoting {
namespace {

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

// The name of a control character that has one (\n), or nullptr.
const char* namedEscape(char32_t cp) {
  switch (cp) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void appendEscaped(std::string& out, char32_t cp) {
  if (const char* name = namedEscape(cp)) {
    out += name;
  } else if (cp < 0x20 || cp == 0x7f) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp <= 0xffff) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

std::string written(std::string_view text, Form form, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  while (!text.empty()) text.remove_prefix(appendCharacter(out, text, form));
  return out;
}

}  // namespace

std::size_t appendCharacter(std::string& out, std::string_view rest, Form form) {
  auto byte = static_cast<unsigned char>(rest.front());
  utf8::Decoded decoded{byte, 1};
  if (byte >= 0x80) {
    decoded = utf8::decode(rest);
    if (decoded.length == 1) {  // a byte that is not part of valid UTF-8
      out += "\\x";
      appendHex(out, byte, 2);
      return 1;
    }
  }
  char32_t cp = decoded.codePoint;
  if (form == Form::quoted && (cp == '"' || cp == '\\')) {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (unicode::isPrintable(cp) || (form == Form::line && cp == '\t')) {
    out += rest.substr(0, decoded.length);
  } else {
    appendEscaped(out, cp);
  }
  return decoded.length;
}

std::string quoted(std::string_view text) {
  return "\"" + written(text, Form::quoted, text.size() + 8) + "\"";
}

std::string plain(std::string_view text) {
  return written(text, Form::plain, text.size());
}

std::string lineSafe(std::string_view text) {
  return written(text, Form::line, text.size());
}

}  // namespace quoting
