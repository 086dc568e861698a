// Fuzzing of the HTTP reply parser on arbitrary bytes: heads, every body framing, chunked
// bodies with trailers, interim replies and gzip. The parser never crashes, hangs or
// overflows; the outcome does not depend on how the bytes are cut into pieces; a complete
// reply has no error; nothing of the body appears before the head is complete; and every
// error description is one line of bounded length. The quoted form of the input reads back
// into exactly the input, holds no raw character a person cannot see, and escapes nothing
// that is printable.
//
// Input layout: one settings byte (bit 0: the request was HEAD; bit 1: the connection
// ends after the input; bit 2: a body limit of 64 bytes; the upper bits seed the piece
// sizes), then the received bytes. Under the limit no reply completes with a longer body,
// and the parser keeps at most one byte more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_reply.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace {

struct Outcome {
  bool headComplete;
  bool complete;
  int status;
  std::string body;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// What holds however a reply ended: a complete one has no error and a head; no body before
// the head; an ended connection settles the reply; an error is one bounded line; a status of
// three digits; a body within the limit (one byte over it at most when it failed).
void checkEnd(http::ReplyParser& parser, bool ends, std::uint64_t maxBody) {
  const std::string& error = parser.error().message();

  if (parser.complete() && (parser.error() || !parser.headComplete())) std::abort();
  if (!parser.headComplete() && !parser.body().empty()) std::abort();
  if (ends && !parser.complete() && !parser.error()) std::abort();
  if (error.size() > 512 || error.find_first_of("\r\n") != std::string::npos) std::abort();
  if (parser.headComplete() && (parser.status() < 100 || parser.status() > 999)) std::abort();
  if (maxBody != 0 && parser.body().size() > maxBody + (parser.complete() ? 0 : 1)) std::abort();
  if (parser.bodyTooLarge() && (parser.complete() || maxBody == 0)) std::abort();
}

Outcome run(std::string_view input, bool replyToHead, bool ends, std::uint64_t maxBody,
            unsigned seed) {
  http::ReplyParser parser(
      http::ReplyParser::Settings{.replyToHead = replyToHead, .maxBodyBytes = maxBody});
  if (seed == 0) {
    parser.feed(input);
  } else {
    std::uint32_t state = seed;
    while (!input.empty()) {
      state = state * 1103515245u + 12345u;
      std::size_t size = 1 + (state >> 16) % 23;
      if (size > input.size()) size = input.size();
      parser.feed(input.substr(0, size));
      input.remove_prefix(size);
    }
  }
  if (ends) parser.finish();
  checkEnd(parser, ends, maxBody);
  const std::string& error = parser.error().message();
  return {parser.headComplete(), parser.complete(), parser.status(), parser.body(), error};
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the quoted form
}

// Reads `count` lowercase hex digits at the start of `text`.
std::uint32_t readHex(std::string_view& text, std::size_t count) {
  if (text.size() < count) std::abort();
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) std::abort();
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  text.remove_prefix(count);
  return value;
}

// UTF-8 of a scalar value, written out here rather than taken from the code under test.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Characters that reorder, hide or break what a terminal shows; none may stand raw.
bool isKnownInvisible(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// The character named by a \u or \U escape: a scalar value that is not printable.
void checkEscapedCharacter(std::uint32_t cp) {
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) std::abort();
  if (cp < 0x80 || unicode::isPrintable(cp)) std::abort();
}

// A raw character of the quoted text: valid UTF-8 of a printable character, never " or \.
std::size_t checkRawCharacter(std::string_view rest, std::string& decoded) {
  utf8::Decoded d = utf8::decode(rest);
  if (d.length == 1 && static_cast<unsigned char>(rest[0]) >= 0x80) std::abort();
  if (d.codePoint == '"' || isKnownInvisible(d.codePoint) || !unicode::isPrintable(d.codePoint)) {
    std::abort();
  }
  decoded.append(rest.substr(0, d.length));
  return d.length;
}

// The escapes written by name, and the bytes they stand for.
constexpr std::string_view kNamed = "abfnrtv";
constexpr std::string_view kNamedBytes = "\a\b\f\n\r\t\v";

// Reads the two digits of a \x escape: a control byte without a name of its own, or a byte
// of invalid UTF-8 at offset `at` of the original text.
std::uint32_t readByteEscape(std::string_view& rest, std::size_t at, std::string_view original) {
  std::uint32_t byte = readHex(rest, 2);
  bool control = byte < 0x20 || byte == 0x7f;
  if (control && kNamedBytes.find(static_cast<char>(byte)) != std::string_view::npos) std::abort();
  if (!control && byte < 0x80) std::abort();
  if (byte >= 0x80 && (at >= original.size() || utf8::decode(original.substr(at)).length != 1)) {
    std::abort();
  }
  return byte;
}

// Reads one escape after its backslash, appends what it stands for; the original text is
// `original`, of which `decoded` is the part read back so far.
void readEscape(std::string_view& rest, std::string& decoded, std::string_view original) {
  if (rest.empty()) std::abort();
  char kind = rest.front();
  rest.remove_prefix(1);
  if (kind == '"' || kind == '\\') {
    decoded += kind;
  } else if (std::size_t at = kNamed.find(kind); at != std::string_view::npos) {
    decoded += kNamedBytes[at];
  } else if (kind == 'x') {
    decoded += static_cast<char>(readByteEscape(rest, decoded.size(), original));
  } else if (kind == 'u' || kind == 'U') {
    std::uint32_t cp = readHex(rest, kind == 'u' ? 4 : 8);
    if ((kind == 'U') != (cp > 0xffff)) std::abort();
    checkEscapedCharacter(cp);
    appendUtf8(decoded, cp);
  } else {
    std::abort();
  }
}

// Decodes http::quoted's form of `input` independently and checks it against the rule.
void checkQuoted(std::string_view input) {
  std::string shown = http::quoted(input, std::string_view::npos);
  std::string_view rest = shown;
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') std::abort();
  rest = rest.substr(1, rest.size() - 2);
  std::string decoded;
  while (!rest.empty()) {
    if (rest.front() == '\\') {
      rest.remove_prefix(1);
      readEscape(rest, decoded, input);
    } else {
      rest.remove_prefix(checkRawCharacter(rest, decoded));
    }
  }
  if (decoded != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned settings = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool replyToHead = (settings & 1) != 0;
  const bool ends = (settings & 2) != 0;
  const std::uint64_t maxBody = (settings & 4) != 0 ? 64 : 0;

  Outcome whole = run(input, replyToHead, ends, maxBody, 0);
  Outcome pieces = run(input, replyToHead, ends, maxBody, (settings >> 3) + 1);
  if (!(whole == pieces)) std::abort();

  checkQuoted(input);
  return 0;
}
