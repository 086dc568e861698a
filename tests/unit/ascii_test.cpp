// The ASCII rules shared by the HTTP, URL and JSON code, over every byte value.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, TokenCharactersAreLettersDigitsAndFifteenMarks) {
  const std::string marks = "!#$%&'*+-.^_`|~";
  int count = 0;
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool expected = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') ||
                    (i != 0 && marks.find(c) != std::string::npos);
    EXPECT_EQ(ascii::isTokenChar(c), expected) << "byte " << i;
    count += ascii::isTokenChar(c) ? 1 : 0;
  }
  EXPECT_EQ(count, 10 + 26 + 26 + 15);
}

TEST(Ascii, Tokens) {
  const std::pair<std::string, bool> cases[] = {
      {"POST", true},
      {"X-App-Id", true},
      {"a!#$%&'*+-.^_`|~z", true},
      {"", false},
      {"P OST", false},
      {"Name:", false},
      {"a\tb", false},
      {"(x)", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"\"q\"", false},
      {"a/b", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ascii::isToken(text), expected) << text;
}

TEST(Ascii, HexDigitsBothWays) {
  const std::string lower = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF";
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(ascii::hexDigit(v), lower[v]);
    EXPECT_EQ(ascii::upperHexDigit(v), upper[v]);
    EXPECT_EQ(ascii::hexValue(lower[v]), static_cast<int>(v));
    EXPECT_EQ(ascii::hexValue(upper[v]), static_cast<int>(v));
  }
  EXPECT_EQ(ascii::hexDigit(0x1f), 'f') << "only the low four bits count";
  int hex = 0;
  int digits = 0;
  for (int i = 0; i < 256; ++i) {
    hex += ascii::isHex(static_cast<char>(i)) ? 1 : 0;
    digits += ascii::isDigit(static_cast<char>(i)) ? 1 : 0;
  }
  EXPECT_EQ(hex, 22);
  EXPECT_EQ(digits, 10);
  EXPECT_EQ(ascii::hexValue('g'), -1);
  EXPECT_EQ(ascii::hexValue('\xb0'), -1);
}

}  // namespace
