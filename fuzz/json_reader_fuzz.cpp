// Fuzzes the JSON reader against a plain byte-at-a-time reference validator and string
// decoder written independently here, and checks the reader's promises:
//  - validate is deterministic and agrees with the reference, error text included;
//  - readRecord fails exactly as validate does on invalid input, and then sets no field;
//  - on success a raw field views a valid JSON value inside the input, text fields hold
//    valid UTF-8 equal to the reference decoding of the member that won;
//  - on a type error no field is set.
// Any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/json_reader.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  got:      %s\n  expected: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

std::string quote(unsigned char c) {
  char buf[8];
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case 7:
      return "'\\a'";
    case 8:
      return "'\\b'";
    case 9:
      return "'\\t'";
    case 10:
      return "'\\n'";
    case 11:
      return "'\\v'";
    case 12:
      return "'\\f'";
    case 13:
      return "'\\r'";
    default:
      if (c >= 32 && c <= 126) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
      } else {
        std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
      }
      return buf;
  }
}

// Reference validator: one state per position of the grammar, one step per byte.
class Reference {
 public:
  std::string run(std::string_view in) {
    for (const char ch : in) {
      const auto c = static_cast<unsigned char>(ch);
      if (!step(c)) return error_;
    }
    if (state_ == kDone) return "";
    if (stack_.empty() &&
        (state_ == kZero || state_ == kInt || state_ == kFrac || state_ == kExp)) {
      return "";
    }
    return "unexpected end of JSON input";
  }

 private:
  enum State {
    kValue,
    kValueOrClose,
    kKeyOrClose,
    kKey,
    kString,
    kEscape,
    kHex,
    kNeg,
    kZero,
    kInt,
    kDot,
    kFrac,
    kE,
    kESign,
    kExp,
    kLiteral,
    kAfter,
    kDone,
  };
  struct Level {
    bool object;
    bool inKey;  // object only: the key (and colon) comes next
  };

  static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool hex(unsigned char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool err(unsigned char c, const std::string& context) {
    error_ = "invalid character " + quote(c) + " " + context;
    return false;
  }

  bool open(bool object) {
    if (stack_.size() == 10000) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back({object, object});
    state_ = object ? kKeyOrClose : kValueOrClose;
    return true;
  }

  bool beginValue(unsigned char c) {
    if (space(c)) return true;
    switch (c) {
      case '{':
        return open(true);
      case '[':
        return open(false);
      case '"':
        state_ = kString;
        return true;
      case '-':
        state_ = kNeg;
        return true;
      case '0':
        state_ = kZero;
        return true;
      case 't':
        word_ = "true";
        break;
      case 'f':
        word_ = "false";
        break;
      case 'n':
        word_ = "null";
        break;
      default:
        if (digit(c)) {
          state_ = kInt;
          return true;
        }
        return err(c, "looking for beginning of value");
    }
    state_ = kLiteral;
    index_ = 1;
    return true;
  }

  bool after(unsigned char c) {
    if (stack_.empty()) {
      state_ = kDone;
      if (space(c)) return true;
      return err(c, "after top-level value");
    }
    state_ = kAfter;
    if (space(c)) return true;
    Level& top = stack_.back();
    if (top.object && top.inKey) {
      if (c != ':') return err(c, "after object key");
      top.inKey = false;
      state_ = kValue;
      return true;
    }
    if (top.object) {
      if (c == ',') {
        top.inKey = true;
        state_ = kKey;
        return true;
      }
      if (c != '}') return err(c, "after object key:value pair");
    } else {
      if (c == ',') {
        state_ = kValue;
        return true;
      }
      if (c != ']') return err(c, "after array element");
    }
    stack_.pop_back();
    state_ = stack_.empty() ? kDone : kAfter;
    return true;
  }

  bool valueEnded() {
    state_ = stack_.empty() ? kDone : kAfter;
    return true;
  }

  bool step(unsigned char c) {
    switch (state_) {
      case kValue:
        return beginValue(c);
      case kValueOrClose:
      case kKeyOrClose:
      case kKey:
        return containerStep(c);
      case kString:
      case kEscape:
      case kHex:
        return stringStep(c);
      case kNeg:
      case kInt:
      case kZero:
      case kFrac:
      case kDot:
        return mantissaStep(c);
      case kE:
      case kESign:
      case kExp:
        return exponentStep(c);
      case kLiteral:
        return literalStep(c);
      case kAfter:
        return after(c);
      case kDone:
        if (space(c)) return true;
        return err(c, "after top-level value");
    }
    return true;
  }

  // Just inside an array or object, or before an object's key.
  bool containerStep(unsigned char c) {
    switch (state_) {
      case kValueOrClose:
        if (c == ']') {
          stack_.pop_back();
          return valueEnded();
        }
        if (space(c)) return true;
        return beginValue(c);
      case kKeyOrClose:
        if (space(c)) return true;
        if (c == '}') {
          stack_.pop_back();
          return valueEnded();
        }
        [[fallthrough]];
      default:  // kKey
        if (space(c)) return true;
        if (c != '"') return err(c, "looking for beginning of object key string");
        state_ = kString;
        return true;
    }
  }

  // Inside a string: plain characters, an escape, the hex digits of a \u escape.
  bool stringStep(unsigned char c) {
    switch (state_) {
      case kString:
        if (c == '"') {
          // A key is followed by its colon, handled by `after` in the key phase.
          state_ = stack_.empty() ? kDone : kAfter;
          return true;
        }
        if (c == '\\') {
          state_ = kEscape;
          return true;
        }
        if (c < 0x20) return err(c, "in string literal");
        return true;
      case kEscape:
        if (c == 'u') {
          state_ = kHex;
          index_ = 0;
          return true;
        }
        if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
          return err(c, "in string escape code");
        }
        state_ = kString;
        return true;
      default:  // kHex
        if (!hex(c)) return err(c, "in \\u hexadecimal character escape");
        if (++index_ == 4) state_ = kString;
        return true;
    }
  }

  // A number before its exponent: sign, integer part, decimal point, fraction.
  bool mantissaStep(unsigned char c) {
    switch (state_) {
      case kNeg:
        if (c == '0') {
          state_ = kZero;
          return true;
        }
        if (!digit(c)) return err(c, "in numeric literal");
        state_ = kInt;
        return true;
      case kInt:
        if (digit(c)) return true;
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          state_ = kDot;
          return true;
        }
        [[fallthrough]];
      case kFrac:
        if (state_ == kFrac && digit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return true;
        }
        return after(c);
      default:  // kDot
        if (!digit(c)) return err(c, "after decimal point in numeric literal");
        state_ = kFrac;
        return true;
    }
  }

  // A number's exponent: its sign and digits.
  bool exponentStep(unsigned char c) {
    switch (state_) {
      case kE:
        if (c == '+' || c == '-') {
          state_ = kESign;
          return true;
        }
        [[fallthrough]];
      case kESign:
        if (!digit(c)) return err(c, "in exponent of numeric literal");
        state_ = kExp;
        return true;
      default:  // kExp
        if (digit(c)) return true;
        return after(c);
    }
  }

  // Inside true, false or null.
  bool literalStep(unsigned char c) {
    if (c != static_cast<unsigned char>(word_[index_])) {
      return err(c, "in literal " + std::string(word_) + " (expecting " +
                        quote(static_cast<unsigned char>(word_[index_])) + ")");
    }
    if (++index_ == word_.size()) return valueEnded();
    return true;
  }

  State state_ = kValue;
  std::vector<Level> stack_;
  std::string_view word_;
  std::size_t index_ = 0;
  std::string error_;
};

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of a valid UTF-8 sequence at s[i], by decoding generically and checking that the
// value needs exactly that many bytes; 0 when invalid.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const std::size_t needed = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (needed != n || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::uint32_t hex4(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16));
}

// Reference decoding of a valid string literal, quotes included.
std::string referenceDecode(std::string_view literal) {
  const std::string_view s = literal.substr(1, literal.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = validSequence(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out += s.substr(i, n);
        i += n;
      }
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    if (e != 'u') {
      const std::string_view from = "\"\\/bfnrt";
      const std::string_view to = "\"\\/\b\f\n\r\t";
      out += to[from.find(e)];
      continue;
    }
    std::uint32_t cp = hex4(s, i);
    i += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
          hex4(s, i + 2) >= 0xDC00 && hex4(s, i + 2) < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(s, i + 2) - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    appendUtf8(out, cp);
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = validSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string text(const Error& e) {
  return e ? e.message() : std::string();
}

constexpr std::string_view kUntouched = "untouched";

struct Record {
  std::int64_t code = 7;
  std::string message = "keep";
  std::string_view data = kUntouched;
  std::string token = "keep-token";
  std::string strasse = "keep-strasse";

  bool untouched() const {
    return code == 7 && message == "keep" && data.data() == kUntouched.data() &&
           token == "keep-token" && strasse == "keep-strasse";
  }
};

Error read(std::string_view in, Record& r) {
  return json::readRecord(in, {{"code", &r.code},
                               {"message", &r.message},
                               {"data", &r.data},
                               {"token", &r.token},
                               {"stra\xC3\x9F"
                                "e",
                                &r.strasse}});
}

// A read that failed though the document is valid: only a type error, and nothing set.
void checkTypeError(std::string_view in, const std::string& readError, const Record& r) {
  if (readError.rfind("cannot read JSON ", 0) != 0) fail("unexpected error", readError, "");
  if (!r.untouched()) fail("a type error set a field", readError, "");
  // Without fields only the document's own type can fail.
  const std::string bare = text(json::readRecord(in, {}));
  if (!bare.empty() && bare.find("into an object record") == std::string::npos) {
    fail("type error without fields", bare, "");
  }
}

// The raw field views one whole JSON value inside the input, readable as a nested record.
void checkRawField(std::string_view in, std::string_view data) {
  if (data.data() < in.data() || data.data() + data.size() > in.data() + in.size()) {
    fail("raw field outside the input", std::string(data), "");
  }
  const std::string rawError = text(json::validate(data));
  if (!rawError.empty()) fail("raw field is not one JSON value", rawError, std::string(data));
  // Read it once more as a nested record, as an envelope would be.
  std::string d;
  std::string t;
  (void)json::readRecord(data, {{"data", &d}, {"time", &t}});
  if (!validUtf8(d) || !validUtf8(t)) fail("nested text is not UTF-8", d, t);
}

// The text fields hold the reference decoding of the member that won: read the same
// members as raw text to find it (a null there means an earlier member won).
void checkTextFields(std::string_view in, const Record& r) {
  std::string_view rawMessage;
  std::string_view rawToken;
  (void)json::readRecord(in, {{"message", &rawMessage}, {"token", &rawToken}});
  const std::pair<std::string_view, const std::string*> checks[] = {{rawMessage, &r.message},
                                                                    {rawToken, &r.token}};
  for (const auto& [raw, decoded] : checks) {
    if (!validUtf8(*decoded)) fail("text field is not UTF-8", *decoded, "");
    if (!raw.empty() && raw.front() == '"') {
      const std::string reference = referenceDecode(raw);
      if (*decoded != reference) fail("text decoding differs", *decoded, reference);
    }
  }
}

// A viewing text field holds the same text as a copying one; it views the input exactly
// when that text stands there undecoded.
void checkViewedText(std::string_view in, const Record& r) {
  json::Text viewedMessage;
  json::Text viewedToken;
  if (Error e = json::readRecord(in, {{"message", &viewedMessage}, {"token", &viewedToken}})) {
    fail("viewing text fields fail where copying ones read", e.message(), "");
  }
  const std::pair<const json::Text*, const std::string*> views[] = {{&viewedMessage, &r.message},
                                                                    {&viewedToken, &r.token}};
  for (const auto& [viewed, decoded] : views) {
    const std::string_view text = viewed->view();
    if (!viewed->viewsInput()) {
      if (text != *decoded) fail("decoded text field differs", std::string(text), *decoded);
      continue;
    }
    if (text.data() == nullptr) continue;  // member absent or null: nothing set
    if (text.data() < in.data() || text.data() + text.size() > in.data() + in.size()) {
      fail("text view outside the input", std::string(text), "");
    }
    if (text != *decoded) fail("viewed text differs", std::string(text), *decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);

  const std::string valid = text(json::validate(in));
  if (text(json::validate(in)) != valid) fail("validate is not deterministic", valid, "");
  const std::string expected = Reference().run(in);
  if (valid != expected) fail("validate disagrees with the reference", valid, expected);

  Record r;
  const std::string readError = text(read(in, r));
  if (!valid.empty()) {
    if (readError != valid) fail("readRecord error differs from validate", readError, valid);
    if (!r.untouched()) fail("a failed validation set a field", "", "");
    return 0;
  }
  if (!readError.empty()) {
    checkTypeError(in, readError, r);
    return 0;
  }
  if (r.data.data() != kUntouched.data()) checkRawField(in, r.data);
  checkTextFields(in, r);
  checkViewedText(in, r);
  return 0;
}
