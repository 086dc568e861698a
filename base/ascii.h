// ASCII character rules for protocol texts (HTTP, URLs): independent of the C locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace ascii {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
inline int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool isHex(char c) {
  return hexValue(c) >= 0;
}

// The hexadecimal digit for `value` (0 to 15): lowercase, or uppercase for URL escapes.
inline char hexDigit(unsigned value) {
  return "0123456789abcdef"[value & 0xf];
}
inline char upperHexDigit(unsigned value) {
  return "0123456789ABCDEF"[value & 0xf];
}

// A character of an HTTP token (method, header name, coding): a letter, a digit or one of
// !#$%&'*+-.^_`|~ (tchar of RFC 9110).
inline bool isTokenChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
// A whole HTTP token: one or more token characters.
inline bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

// A space or a horizontal tab: the blank (OWS) around HTTP field values and list elements.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The text without the blanks at either end.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char toUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters (header names, schemes, codings).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// The text with its first letter in lowercase: "Connection refused" -> "connection refused".
inline std::string lowercaseFirst(std::string text) {
  if (!text.empty()) text[0] = toLower(text[0]);
  return text;
}

}  // namespace ascii
