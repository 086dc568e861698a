#include "text/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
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

// First byte in [p, end) that is '"', '\\' or below 0x20, or end. `seen` becomes non-zero
// when a byte from 0x80 on was passed (or possibly one of the few bytes after the one
// found); it stays zero while all of them are ASCII.
inline const char* findStringSpecial(const char* p, const char* end, unsigned& seen) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
    seen |= static_cast<unsigned>(_mm_movemask_epi8(v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  if constexpr (kLittleEndian) {
    while (end - p >= 16) {
      const std::uint64_t a = load8(p);
      const std::uint64_t b = load8(p + 8);
      seen |= ((a | b) & kHighs) != 0 ? 1 : 0;
      const std::uint64_t ma = bytesEqual(a, '"') | bytesEqual(a, '\\') | bytesBelow(a, 0x20);
      const std::uint64_t mb = bytesEqual(b, '"') | bytesEqual(b, '\\') | bytesBelow(b, 0x20);
      if (ma != 0) return p + lowestByte(ma);
      if (mb != 0) return p + 8 + lowestByte(mb);
      p += 16;
    }
  }
#endif
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    seen |= c & 0x80;
    if (c == '"' || c == '\\' || c < 0x20) break;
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

inline const char* skipDigits(const char* p, const char* end) {
  while (p != end && ascii::isDigit(*p)) ++p;
  return p;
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
  int depth() const { return depth_; }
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

// What validation notes about a string literal.
enum StringNotes : unsigned {
  kHasEscape = 1,      // holds a backslash escape
  kMaybeNonAscii = 2,  // may hold a byte from 0x80 on (never clear when one is there)
};

// Checks the escape whose backslash is at *q; on success *q is past it.
Error scanEscape(const char*& q, const char* end) {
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
      return {};
    case 'u':
      ++q;
      for (int i = 0; i < 4; ++i, ++q) {
        if (q == end) return endOfInput();
        if (ascii::hexValue(*q) < 0) return syntaxError(*q, "in \\u hexadecimal character escape");
      }
      return {};
    default:
      return syntaxError(*q, "in string escape code");
  }
}

// Scans a string literal whose opening quote is at *p; on success *p is past the closing
// quote and `notes` holds its StringNotes.
Error scanString(const char*& p, const char* end, unsigned& notes) {
  const char* q = p + 1;
  unsigned seen = 0;
  notes = 0;
  for (;;) {
    q = findStringSpecial(q, end, seen);
    if (q == end) return endOfInput();
    if (*q == '"') break;
    if (*q != '\\') return syntaxError(*q, "in string literal");
    notes |= kHasEscape;
    if (Error e = scanEscape(q, end)) return e;
  }
  if (seen != 0) notes |= kMaybeNonAscii;
  p = q + 1;
  return {};
}

// Scans digits that must begin at *q (after a sign, a decimal point or an exponent mark);
// `context` names the place for the syntax error.
Error scanDigits(const char*& q, const char* end, const char* context) {
  if (q == end) return endOfInput();
  if (!ascii::isDigit(*q)) return syntaxError(*q, context);
  q = skipDigits(q, end);
  return {};
}

// Scans a number whose first character ('-' or a digit) is at *p.
Error scanNumber(const char*& p, const char* end) {
  const char* q = p;
  if (*q == '-') {
    ++q;
    if (q == end) return endOfInput();
    if (!ascii::isDigit(*q)) return syntaxError(*q, "in numeric literal");
  }
  q = (*q == '0') ? q + 1 : skipDigits(q, end);
  if (q != end && *q == '.') {
    ++q;
    if (Error e = scanDigits(q, end, "after decimal point in numeric literal")) return e;
  }
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q != end && (*q == '+' || *q == '-')) ++q;
    if (Error e = scanDigits(q, end, "in exponent of numeric literal")) return e;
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

// What validation notes about one member of the top-level object.
struct Member {
  std::string_view keyBody;  // between the key's quotes, escapes unresolved
  unsigned keyNotes = 0;     // StringNotes of the key
  std::string_view value;    // the value's text, from its first to its last character
  unsigned valueNotes = 0;   // StringNotes when the value is a string
};

// Receives each member of the top-level object as validation passes its end.
class MemberSink {
 public:
  virtual void member(const Member& member) = 0;

 protected:
  ~MemberSink() = default;
};

// Validates one document, handing the top-level object's members to a sink on the way.
class Validator {
 public:
  Validator(std::string_view input, MemberSink* sink)
      : p_(input.data()), end_(input.data() + input.size()), sink_(sink) {}

  Error run() {
    for (;;) {
      if (Error e = value()) return e;
      if (opened_) continue;  // the container's first value, or first key and value
      if (Error e = afterValue()) return e;
      if (done_) return {};
    }
  }

 private:
  // A value is expected at p_ (spaces before it skipped): a scalar is scanned whole; a
  // container is opened (opened_), up to its first value.
  Error value() {
    p_ = skipSpace(p_, end_);
    if (p_ == end_) return endOfInput();
    opened_ = false;
    switch (*p_) {
      case '{':
        return open(true, '}');
      case '[':
        return open(false, ']');
      case '"':
        return scanString(p_, end_, stringNotes_);
      case 't':
        return scanLiteral(p_, end_, "true");
      case 'f':
        return scanLiteral(p_, end_, "false");
      case 'n':
        return scanLiteral(p_, end_, "null");
      default:
        if (*p_ != '-' && !ascii::isDigit(*p_)) {
          return syntaxError(*p_, "looking for beginning of value");
        }
        return scanNumber(p_, end_);
    }
  }

  // Opens the container whose bracket is at p_. An empty one ends as a value at once.
  Error open(bool object, char close) {
    if (!stack_.push(object)) return Error(ErrorKind::json, "exceeded max depth");
    p_ = skipSpace(p_ + 1, end_);
    if (p_ != end_ && *p_ == close) {
      ++p_;
      stack_.pop();
      return {};
    }
    opened_ = true;
    return object ? key() : Error();
  }

  // At p_ (spaces skipped) expects an object key, then a colon; on success p_ is at the
  // member's value (spaces skipped).
  Error key() {
    p_ = skipSpace(p_, end_);
    if (p_ == end_) return endOfInput();
    if (*p_ != '"') return syntaxError(*p_, "looking for beginning of object key string");
    const char* const keyBegin = p_;
    unsigned keyNotes = 0;
    if (Error e = scanString(p_, end_, keyNotes)) return e;
    const char* const keyEnd = p_;
    p_ = skipSpace(p_, end_);
    if (p_ == end_) return endOfInput();
    if (*p_ != ':') return syntaxError(*p_, "after object key");
    p_ = skipSpace(p_ + 1, end_);
    if (notesMembers()) {
      member_.keyBody = std::string_view(keyBegin + 1, keyEnd - keyBegin - 2);
      member_.keyNotes = keyNotes;
      valueBegin_ = p_;
    }
    return {};
  }

  // A value ended at p_: a member of the top-level object goes to the sink; then
  // containers close until one continues with a comma, or the document ends (done_).
  Error afterValue() {
    for (;;) {
      if (notesMembers()) noteMember();
      p_ = skipSpace(p_, end_);
      if (stack_.empty()) return endDocument();
      if (p_ == end_) return endOfInput();
      if (*p_ == ',') {
        ++p_;
        return stack_.insideObject() ? key() : Error();
      }
      if (Error e = close()) return e;
    }
  }

  // Closes the innermost container with the bracket at p_.
  Error close() {
    if (stack_.insideObject()) {
      if (*p_ != '}') return syntaxError(*p_, "after object key:value pair");
    } else if (*p_ != ']') {
      return syntaxError(*p_, "after array element");
    }
    ++p_;
    stack_.pop();
    return {};
  }

  Error endDocument() {
    done_ = true;
    if (p_ == end_) return {};
    return syntaxError(*p_, "after top-level value");
  }

  // Inside the top-level object, with a sink to tell.
  bool notesMembers() const {
    return sink_ != nullptr && stack_.depth() == 1 && stack_.insideObject();
  }

  void noteMember() {
    member_.value = std::string_view(valueBegin_, p_ - valueBegin_);
    member_.valueNotes = *valueBegin_ == '"' ? stringNotes_ : 0;
    sink_->member(member_);
  }

  const char* p_;
  const char* const end_;
  MemberSink* const sink_;
  ContainerStack stack_;
  bool opened_ = false;
  bool done_ = false;
  unsigned stringNotes_ = 0;  // of the last string value scanned
  Member member_;             // the top-level member being scanned
  const char* valueBegin_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Reading: the members that validation noted, into fields.

// The code point of the four hexadecimal digits at h.
char32_t hex4(const char* h) {
  return static_cast<char32_t>(ascii::hexValue(h[0]) << 12 | ascii::hexValue(h[1]) << 8 |
                               ascii::hexValue(h[2]) << 4 | ascii::hexValue(h[3]));
}

// Appends the character of the \u escape whose digits start at *p; *p moves past them, and
// past a second escape that completes a surrogate pair. A lone surrogate becomes U+FFFD.
void appendUnicodeEscape(std::string& out, const char*& p, const char* end) {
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
}

// Appends the character of the escape whose backslash is at *p; *p moves past the escape.
void appendEscape(std::string& out, const char*& p, const char* end) {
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
    case 'u':
      appendUnicodeEscape(out, p, end);
      break;
    default:  // '"', '\\', '/'
      out += escaped;
  }
}

// Appends the UTF-8 sequence at *p, or U+FFFD for its first byte when it is invalid; *p
// moves past what was taken.
void appendSequence(std::string& out, const char*& p, const char* end) {
  const utf8::Decoded d = utf8::decode(std::string_view(p, end - p));
  if (d.codePoint == utf8::kReplacement && d.length == 1) {
    utf8::append(out, utf8::kReplacement);
  } else {
    out.append(p, d.length);
  }
  p += d.length;
}

// Appends the decoded body of a string literal (the text between its quotes).
// Plain runs are copied in slices of at most kCopySlice bytes, so that each slice is copied
// while the scan has it in cache.
void appendDecoded(std::string& out, std::string_view body) {
  constexpr std::size_t kCopySlice = std::size_t{64} * 1024;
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
    if (*p == '\\') {
      appendEscape(out, p, end);
    } else {
      appendSequence(out, p, end);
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
    if (!ascii::isDigit(c)) return false;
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

// True when decoding the body of a string literal with these notes gives the body itself:
// no escape, and no byte that is not part of a valid UTF-8 sequence.
bool decodesToItself(std::string_view body, unsigned notes) {
  if ((notes & kHasEscape) != 0) return false;
  if ((notes & kMaybeNonAscii) == 0) return true;
  const char* p = body.data();
  const char* const end = p + body.size();
  while ((p = findBackslashOrNonAscii(p, end)) != end) {
    const utf8::Decoded d = utf8::decode(std::string_view(p, end - p));
    if (d.codePoint == utf8::kReplacement && d.length == 1) return false;
    p += d.length;
  }
  return true;
}

// The text of a string literal's body: the body itself where decoding changes nothing,
// else its decoding in `buffer`.
std::string_view textOf(std::string_view body, unsigned notes, std::string& buffer) {
  if (decodesToItself(body, notes)) return body;
  buffer.clear();
  appendDecoded(buffer, body);
  return buffer;
}

// What a member of the document brings to one field, before anything is stored.
struct Pending {
  bool set = false;
  std::string_view value;  // the member's value text
  unsigned notes = 0;      // StringNotes of a string value
  std::int64_t integer = 0;
};

const char* fieldTypeName(const Field& field) {
  return std::holds_alternative<std::int64_t*>(field.target) ? "integer" : "text";
}

bool isTextField(const Field& field) {
  return std::holds_alternative<std::string*>(field.target) ||
         std::holds_alternative<Text*>(field.target);
}

// Checks the member's value against `field` and records it; a type error is returned,
// nothing is recorded then.
Error takeMember(const Field& field, const Member& member, Pending& pending) {
  const char first = member.value.front();
  if (std::holds_alternative<std::string_view*>(field.target)) {
    pending = {true, member.value, 0, 0};
    return {};
  }
  if (first == 'n') return {};  // null leaves text and integer fields unchanged
  const bool fits = isTextField(field) ? first == '"' : parseInt64(member.value, pending.integer);
  if (!fits) {
    return Error(ErrorKind::json, std::string("cannot read JSON ") +
                                      std::string(json::valueKind(first)) + " into field \"" +
                                      std::string(field.key) + "\" of type " +
                                      fieldTypeName(field));
  }
  pending.set = true;
  pending.value = member.value;
  pending.notes = member.valueNotes;
  return {};
}

// Stores what a member brought to `field`.
void store(const Field& field, const Pending& pending) {
  if (auto* const* text = std::get_if<std::string*>(&field.target)) {
    const std::string_view body = stringBody(pending.value);
    if (decodesToItself(body, pending.notes)) {
      (*text)->assign(body);
    } else {
      (*text)->clear();
      appendDecoded(**text, body);
    }
  } else if (auto* const* view = std::get_if<Text*>(&field.target)) {
    const std::string_view body = stringBody(pending.value);
    if (decodesToItself(body, pending.notes)) {
      (*view)->setView(body);
    } else {
      appendDecoded((*view)->setDecoded(), body);
    }
  } else if (auto* const* integer = std::get_if<std::int64_t*>(&field.target)) {
    **integer = pending.integer;
  } else {
    *std::get<std::string_view*>(field.target) = pending.value;
  }
}

// Matches the members of the top-level object to the fields as validation hands them
// over, and stores them once the whole document is valid.
class RecordReader final : public MemberSink {
 public:
  explicit RecordReader(std::initializer_list<Field> fields)
      : fields_(fields), pending_(fields.size()) {
    // A member key can match a field only if it has as many code points as the field's
    // key; a code point takes at most 12 bytes of key text (an escaped surrogate pair), so
    // longer keys are not even decoded.
    for (const Field& field : fields_)
      maxKeyText_ = std::max(maxKeyText_, 12 * codePointCount(field.key));
  }

  void member(const Member& member) override {
    if (member.keyBody.size() > maxKeyText_) return;
    const std::size_t match = fieldFor(textOf(member.keyBody, member.keyNotes, key_));
    if (match == fields_.size()) return;
    Error e = takeMember(fields_.begin()[match], member, pending_[match]);
    if (e && !typeError_) typeError_ = std::move(e);
  }

  // After validation: the first type error, or the fields filled.
  Error finish() {
    if (typeError_) return std::move(typeError_);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (pending_[i].set) store(fields_.begin()[i], pending_[i]);
    }
    return {};
  }

 private:
  // The field the key goes to (an exact match first, then a folded one), or fields_.size().
  std::size_t fieldFor(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_.begin()[i].key == key) return i;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (unicode::equalSimpleFold(fields_.begin()[i].key, key)) return i;
    }
    return fields_.size();
  }

  std::initializer_list<Field> fields_;
  std::vector<Pending> pending_;
  std::size_t maxKeyText_ = 0;
  std::string key_;  // a decoded member key
  Error typeError_;
};

}  // namespace

Error validate(std::string_view input) {
  return Validator(input, nullptr).run();
}

Error readRecord(std::string_view input, std::initializer_list<Field> fields) {
  RecordReader reader(fields);
  if (Error e = Validator(input, &reader).run()) return e;
  const char first = *skipSpace(input.data(), input.data() + input.size());
  if (first == 'n') return {};
  if (first != '{') {
    return Error(ErrorKind::json, std::string("cannot read JSON ") +
                                      std::string(json::valueKind(first)) +
                                      " into an object record");
  }
  return reader.finish();
}

std::string_view valueKind(char first) {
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

}  // namespace json
