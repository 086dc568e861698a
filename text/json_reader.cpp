#include "text/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "text/case_fold.h"
#include "text/utf8.h"

namespace json {
namespace {

// ---------------------------------------------------------------------------------------
// Byte scanning eight bytes at a time. Each mask has the high bit set in the lowest byte
// that matches; bits above that byte may be spurious (borrows), so only the lowest set bit
// is meaningful, which is all the scanners use.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes below n (n <= 0x80).
inline std::uint64_t bytesBelow(std::uint64_t v, unsigned n) {
  return (v - kOnes * n) & ~v & kHighs;
}

// Bytes equal to c.
inline std::uint64_t bytesEqual(std::uint64_t v, unsigned char c) {
  return bytesBelow(v ^ (kOnes * c), 1);
}

inline std::size_t lowestByte(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// First byte in [p, end) that is '"', '\\' or below 0x20, or end.
inline const char* findStringSpecial(const char* p, const char* end) {
  if constexpr (kLittleEndian) {
    while (end - p >= 16) {
      const std::uint64_t a = load8(p);
      const std::uint64_t b = load8(p + 8);
      const std::uint64_t ma = bytesEqual(a, '"') | bytesEqual(a, '\\') | bytesBelow(a, 0x20);
      const std::uint64_t mb = bytesEqual(b, '"') | bytesEqual(b, '\\') | bytesBelow(b, 0x20);
      if (ma != 0) return p + lowestByte(ma);
      if (mb != 0) return p + 8 + lowestByte(mb);
      p += 16;
    }
  }
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}

// First byte in [p, end) that is '"' or '\\', or end.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
  if constexpr (kLittleEndian) {
    while (end - p >= 16) {
      const std::uint64_t a = load8(p);
      const std::uint64_t b = load8(p + 8);
      const std::uint64_t ma = bytesEqual(a, '"') | bytesEqual(a, '\\');
      const std::uint64_t mb = bytesEqual(b, '"') | bytesEqual(b, '\\');
      if (ma != 0) return p + lowestByte(ma);
      if (mb != 0) return p + 8 + lowestByte(mb);
      p += 16;
    }
  }
  for (; p != end; ++p) {
    if (*p == '"' || *p == '\\') break;
  }
  return p;
}

// First byte in [p, end) that is '\\' or not ASCII, or end.
inline const char* findBackslashOrNonAscii(const char* p, const char* end) {
  if constexpr (kLittleEndian) {
    while (end - p >= 8) {
      const std::uint64_t v = load8(p);
      const std::uint64_t m = bytesEqual(v, '\\') | (v & kHighs);
      if (m != 0) return p + lowestByte(m);
      p += 8;
    }
  }
  for (; p != end; ++p) {
    if (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80) break;
  }
  return p;
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline const char* skipSpace(const char* p, const char* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline const char* skipDigits(const char* p, const char* end) {
  while (p != end && isDigit(*p)) ++p;
  return p;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------
// Validation.

// The offending byte as it appears in a syntax error: see json_reader.h.
std::string quoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
  }
  out += '\'';
  return out;
}

Error syntaxError(char c, const char* context) {
  return Error(ErrorKind::json,
               "invalid character " + quoteByte(static_cast<unsigned char>(c)) + " " + context);
}

Error endOfInput() {
  return Error(ErrorKind::json, "unexpected end of JSON input");
}

// The open containers, innermost last: one bit per level, set for an object.
class ContainerStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool insideObject() const { return (bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  // False when the push would exceed kMaxDepth.
  bool push(bool object) {
    if (depth_ == kMaxDepth) return false;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      bits_[depth_ / 64] |= bit;
    } else {
      bits_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }
  void pop() { --depth_; }

 private:
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> bits_{};
  int depth_ = 0;
};

// Scans a string literal whose opening quote is at *p; on success *p is past the closing
// quote.
Error scanString(const char*& p, const char* end) {
  const char* q = p + 1;
  for (;;) {
    q = findStringSpecial(q, end);
    if (q == end) return endOfInput();
    const char c = *q;
    if (c == '"') {
      p = q + 1;
      return {};
    }
    if (c != '\\') return syntaxError(c, "in string literal");
    if (++q == end) return endOfInput();
    switch (*q) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++q;
        break;
      case 'u':
        ++q;
        for (int i = 0; i < 4; ++i, ++q) {
          if (q == end) return endOfInput();
          if (hexValue(*q) < 0) return syntaxError(*q, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return syntaxError(*q, "in string escape code");
    }
  }
}

// Scans a number whose first character ('-' or a digit) is at *p.
Error scanNumber(const char*& p, const char* end) {
  const char* q = p;
  if (*q == '-') {
    if (++q == end) return endOfInput();
    if (!isDigit(*q)) return syntaxError(*q, "in numeric literal");
  }
  q = (*q == '0') ? q + 1 : skipDigits(q, end);
  if (q != end && *q == '.') {
    if (++q == end) return endOfInput();
    if (!isDigit(*q)) return syntaxError(*q, "after decimal point in numeric literal");
    q = skipDigits(q, end);
  }
  if (q != end && (*q == 'e' || *q == 'E')) {
    if (++q == end) return endOfInput();
    if (*q == '+' || *q == '-') {
      if (++q == end) return endOfInput();
    }
    if (!isDigit(*q)) return syntaxError(*q, "in exponent of numeric literal");
    q = skipDigits(q, end);
  }
  p = q;
  return {};
}

// Scans the literal `word` (true, false or null) whose first letter is at *p.
Error scanLiteral(const char*& p, const char* end, std::string_view word) {
  const char* q = p + 1;
  for (std::size_t i = 1; i < word.size(); ++i, ++q) {
    if (q == end) return endOfInput();
    if (*q != word[i]) {
      const std::string context =
          "in literal " + std::string(word) + " (expecting " + quoteByte(word[i]) + ")";
      return syntaxError(*q, context.c_str());
    }
  }
  p = q;
  return {};
}

// At *p (spaces skipped) expects an object key, then a colon; on success *p is past the
// colon.
Error scanKeyAndColon(const char*& p, const char* end) {
  p = skipSpace(p, end);
  if (p == end) return endOfInput();
  if (*p != '"') return syntaxError(*p, "looking for beginning of object key string");
  if (Error e = scanString(p, end)) return e;
  p = skipSpace(p, end);
  if (p == end) return endOfInput();
  if (*p != ':') return syntaxError(*p, "after object key");
  ++p;
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading a validated document. Everything below relies on validation having passed.

// Past the end of the string literal whose opening quote is at p.
const char* skipString(const char* p, const char* end) {
  const char* q = p + 1;
  for (;;) {
    q = findQuoteOrBackslash(q, end);
    if (q == end) return end;
    if (*q == '"') return q + 1;
    q += 2;  // a backslash and the character it escapes; \uXXXX digits scan as plain bytes
    if (q > end) return end;
  }
}

// Past the end of the value that starts at p.
const char* skipValue(const char* p, const char* end) {
  int depth = 0;
  do {
    switch (*p) {
      case '"':
        p = skipString(p, end);
        break;
      case '{':
      case '[':
        ++depth;
        ++p;
        break;
      case '}':
      case ']':
        --depth;
        ++p;
        break;
      default:
        if (depth == 0) {
          // A number or a literal: runs up to the next delimiter.
          while (p != end && !isSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
          return p;
        }
        ++p;
    }
  } while (depth > 0 && p < end);
  return p;
}

const char* kindName(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Appends the decoded body of a string literal (the text between its quotes).
// Plain runs are copied in slices of at most kCopySlice bytes, so that each slice is copied
// while the scan has it in cache.
void appendDecoded(std::string& out, std::string_view body) {
  constexpr std::size_t kCopySlice = 64 * 1024;
  // Decoding never lengthens the text except where an invalid byte becomes U+FFFD.
  out.reserve(out.size() + body.size());
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p != end) {
    const char* sliceEnd = end - p > static_cast<std::ptrdiff_t>(kCopySlice) ? p + kCopySlice : end;
    const char* run = findBackslashOrNonAscii(p, sliceEnd);
    out.append(p, run);
    p = run;
    if (p == sliceEnd) continue;
    if (*p != '\\') {
      const utf8::Decoded d = utf8::decode(std::string_view(p, end - p));
      if (d.codePoint == utf8::kReplacement && d.length == 1) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(p, d.length);
      }
      p += d.length;
      continue;
    }
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const auto hex4 = [](const char* h) {
          return static_cast<char32_t>(hexValue(h[0]) << 12 | hexValue(h[1]) << 8 |
                                       hexValue(h[2]) << 4 | hexValue(h[3]));
        };
        char32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one forms a pair.
          const bool pair = cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                            hex4(p + 2) >= 0xDC00 && hex4(p + 2) <= 0xDFFF;
          if (pair) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
            p += 6;
          } else {
            cp = utf8::kReplacement;
          }
        }
        utf8::append(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += escaped;
    }
  }
}

// The decoded body of the string literal `literal` (quotes included).
std::string_view stringBody(std::string_view literal) {
  return literal.substr(1, literal.size() - 2);
}

// An integer literal within the signed 64-bit range; false for anything else.
bool parseInt64(std::string_view number, std::int64_t& out) {
  bool negative = false;
  if (!number.empty() && number.front() == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  if (number.empty()) return false;
  // Magnitude limit: 9223372036854775807, or one more when negative.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (const char c : number) {
    if (!isDigit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Number of code points in the UTF-8 text `s`.
std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(utf8::decode(s).length);
    ++count;
  }
  return count;
}

// What a member of the document brings to one field, before anything is stored.
struct Pending {
  bool set = false;
  std::string_view value;  // the member's value text
  std::int64_t integer = 0;
};

const char* fieldTypeName(const Field& field) {
  return std::holds_alternative<std::int64_t*>(field.target) ? "integer" : "text";
}

// Checks `value` (the member's value text) against `field` and records it; a type error
// is returned, nothing is recorded then.
Error takeMember(const Field& field, std::string_view value, Pending& pending) {
  const char first = value.front();
  if (std::holds_alternative<std::string_view*>(field.target)) {
    pending = {true, value, 0};
    return {};
  }
  if (first == 'n') return {};  // null leaves text and integer fields unchanged
  const bool fits = std::holds_alternative<std::string*>(field.target)
                        ? first == '"'
                        : parseInt64(value, pending.integer);
  if (!fits) {
    return Error(ErrorKind::json, std::string("cannot read JSON ") + kindName(first) +
                                      " into field \"" + std::string(field.key) + "\" of type " +
                                      fieldTypeName(field));
  }
  pending.set = true;
  pending.value = value;
  return {};
}

}  // namespace

Error validate(std::string_view input) {
  const char* p = input.data();
  const char* const end = p + input.size();
  ContainerStack stack;

  for (;;) {
    // A value is expected at p.
    p = skipSpace(p, end);
    if (p == end) return endOfInput();
    switch (*p) {
      case '{':
        if (!stack.push(true)) return Error(ErrorKind::json, "exceeded max depth");
        p = skipSpace(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
          stack.pop();
          break;
        }
        if (Error e = scanKeyAndColon(p, end)) return e;
        continue;  // the member's value
      case '[':
        if (!stack.push(false)) return Error(ErrorKind::json, "exceeded max depth");
        p = skipSpace(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
          stack.pop();
          break;
        }
        continue;  // the first element
      case '"':
        if (Error e = scanString(p, end)) return e;
        break;
      case 't':
        if (Error e = scanLiteral(p, end, "true")) return e;
        break;
      case 'f':
        if (Error e = scanLiteral(p, end, "false")) return e;
        break;
      case 'n':
        if (Error e = scanLiteral(p, end, "null")) return e;
        break;
      default:
        if (*p != '-' && !isDigit(*p)) return syntaxError(*p, "looking for beginning of value");
        if (Error e = scanNumber(p, end)) return e;
    }

    // A value ended at p: close containers until one continues with a comma.
    for (;;) {
      p = skipSpace(p, end);
      if (stack.empty()) {
        if (p == end) return {};
        return syntaxError(*p, "after top-level value");
      }
      if (p == end) return endOfInput();
      if (stack.insideObject()) {
        if (*p == ',') {
          ++p;
          if (Error e = scanKeyAndColon(p, end)) return e;
          break;
        }
        if (*p != '}') return syntaxError(*p, "after object key:value pair");
      } else {
        if (*p == ',') {
          ++p;
          break;
        }
        if (*p != ']') return syntaxError(*p, "after array element");
      }
      ++p;
      stack.pop();
    }
  }
}

Error readRecord(std::string_view input, std::initializer_list<Field> fields) {
  if (Error e = validate(input)) return e;

  const char* p = skipSpace(input.data(), input.data() + input.size());
  const char* const end = input.data() + input.size();
  if (*p == 'n') return {};
  if (*p != '{') {
    return Error(ErrorKind::json,
                 std::string("cannot read JSON ") + kindName(*p) + " into an object record");
  }

  // A member key can match a field only if it has as many code points as the field's key;
  // a code point takes at most 12 bytes of key text (an escaped surrogate pair), so longer
  // keys are not even decoded.
  std::size_t maxKeyText = 0;
  for (const Field& field : fields)
    maxKeyText = std::max(maxKeyText, 12 * codePointCount(field.key));

  std::vector<Pending> pending(fields.size());
  Error typeError;
  std::string key;
  p = skipSpace(p + 1, end);
  while (*p != '}') {
    // p is at a key: "key" : value , or }
    const char* keyEnd = skipString(p, end);
    const std::string_view keyBody(p + 1, keyEnd - p - 2);
    p = skipSpace(keyEnd, end);
    p = skipSpace(p + 1, end);  // the colon
    const char* valueEnd = skipValue(p, end);
    const std::string_view value(p, valueEnd - p);
    p = skipSpace(valueEnd, end);
    if (*p == ',') p = skipSpace(p + 1, end);

    if (keyBody.size() > maxKeyText) continue;
    key.clear();
    appendDecoded(key, keyBody);
    std::size_t match = fields.size();
    for (std::size_t i = 0; i < fields.size() && match == fields.size(); ++i) {
      if (fields.begin()[i].key == key) match = i;
    }
    for (std::size_t i = 0; i < fields.size() && match == fields.size(); ++i) {
      if (unicode::equalSimpleFold(fields.begin()[i].key, key)) match = i;
    }
    if (match == fields.size()) continue;
    Error e = takeMember(fields.begin()[match], value, pending[match]);
    if (e && !typeError) typeError = std::move(e);
  }
  if (typeError) return typeError;

  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!pending[i].set) continue;
    const Field& field = fields.begin()[i];
    if (auto* const* text = std::get_if<std::string*>(&field.target)) {
      (*text)->clear();
      appendDecoded(**text, stringBody(pending[i].value));
    } else if (auto* const* integer = std::get_if<std::int64_t*>(&field.target)) {
      **integer = pending[i].integer;
    } else {
      *std::get<std::string_view*>(field.target) = pending[i].value;
    }
  }
  return {};
}

}  // namespace json
