#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Utf8Decode, Table) {
  struct Case {
    std::string_view in;
    char32_t codePoint;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9zz", 0xE9, 2},  // only the first code point
      // Invalid: one byte consumed, U+FFFD.
      {"\x80", 0xFFFD, 1},
      {"\xBF", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},
      {"\xC1\xBF", 0xFFFD, 1},
      {"\xC2", 0xFFFD, 1},
      {"\xC2\x41", 0xFFFD, 1},
      {"\xE0\x9F\xBF", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xE2\x82\x41", 0xFFFD, 1},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
      {"\xF0\x9F\x98", 0xFFFD, 1},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD takes three bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(static_cast<unsigned char>(c.in[0])));
    const utf8::Decoded d = utf8::decode(c.in);
    EXPECT_EQ(d.codePoint, c.codePoint);
    EXPECT_EQ(d.length, c.length);
  }
}

TEST(Utf8Append, Table) {
  struct Case {
    char32_t codePoint;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0, std::string_view("\0", 1)},
      {U'A', "A"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.codePoint));
    std::string out = "x";
    utf8::append(out, c.codePoint);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

}  // namespace
