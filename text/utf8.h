// UTF-8 decoding and encoding of single code points.
//
// A valid sequence is the shortest encoding of a Unicode scalar value: at most U+10FFFF and
// no surrogate (U+D800..U+DFFF). Anything else is invalid byte by byte: decoding an invalid
// sequence yields U+FFFD and consumes exactly one byte, so every byte of a broken sequence
// stands for one replacement character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // bytes consumed, 1..4
};

// Decodes the code point that starts `text`, which must not be empty. An invalid or
// incomplete sequence gives {kReplacement, 1}.
Decoded decode(std::string_view text);

// Appends the UTF-8 encoding of the code point `cp`; surrogates and values above U+10FFFF
// are written as U+FFFD.
void append(std::string& out, char32_t cp);

}  // namespace utf8
