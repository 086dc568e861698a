#include "text/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct EncodeCase {
  std::string bytes;
  std::string text;
};

TEST(Base64Encode, KnownTexts) {
  const EncodeCase cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\x00\x00\x00\x00"s, "AAAAAA=="},
      {"\xff\xff\xff\xff\xff", "//////8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text) << c.text;
  }
}

TEST(Base64Encode, LengthIsFourPerThreeBytesRoundedUp) {
  for (std::size_t n = 0; n < 70; ++n) {
    EXPECT_EQ(base64::encode(std::string(n, 'x')).size(), 4 * ((n + 2) / 3)) << n;
  }
}

TEST(Base64Encode, PiecesOfWholeGroupsJoin) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 37));
  for (std::size_t piece : {3, 6, 48, 99}) {
    std::string text = "prefix:";
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      base64::appendEncoded(text, std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(text, "prefix:" + base64::encode(bytes)) << piece;
  }
}

struct DecodeCase {
  std::string text;
  std::string bytes;
};

TEST(Base64Decode, AcceptedTexts) {
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAAAA==", "\x00\x00\x00\x00"s},
      // Line breaks anywhere are skipped, also between and after the "=".
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm\r\n9vYm\nFy\r\n", "foobar"},
      {"\nZ\rm\n9\rv", "foo"},
      {"Zg=\n=", "f"},
      {"Zg\r\n=\r\n=\r\n", "f"},
      {"Zm8=\n\n", "fo"},
      // The spare low bits of the last symbol are not examined.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"AP==", "\x00"s},
      // Long texts go through the group-at-a-time path; breaks and padding land at
      // every position relative to it.
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\nWVo=", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QUJDREVGR0hJ\r\nSktMTU5PUFFSU1RV\r\nVldYWVo=\r\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVph", "ABCDEFGHIJKLMNOPQRSTUVWXYZa"},
  };
  for (const auto& c : cases) {
    Result<std::string> decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded.error) << c.text << ": " << decoded.error.message();
    EXPECT_EQ(decoded.value, c.bytes) << c.text;
  }
}

struct RefusedCase {
  const char* what;
  std::string text;
  std::size_t offset;
};

TEST(Base64Decode, RefusedTextsNameTheOffset) {
  const RefusedCase cases[] = {
      // Padding stripped: the last group is incomplete, its first symbol is named.
      {"one symbol", "Z", 0},
      {"two symbols", "Zm", 0},
      {"three symbols", "Zm8", 0},
      {"stripped padding after a whole group", "Zm9vYg", 4},
      {"stripped padding after a long run", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo", 32},
      {"incomplete group broken over lines", "Zm9v\nY\nm", 5},
      {"incomplete group before a line break", "Zm9vYmF\n", 4},
      // A single "=" where two are needed: the length of the text.
      {"one = after two symbols", "Zg=", 3},
      {"one = after two symbols then breaks", "Zg=\r\n", 5},
      {"one = after a whole group and two symbols", "Zm9vYg=", 7},
      // A misplaced "=" is named itself.
      {"= first", "=", 0},
      {"= in first position", "====", 0},
      {"= after one symbol", "Z===", 1},
      {"= after a whole group", "Zm9v=", 4},
      {"= after a long run", "QUJDREVGR0hJSktMTU5PUFFS=", 24},
      {"= then a symbol after two symbols", "Zg=m", 2},
      {"= break then a symbol after two symbols", "Zg=\nm", 2},
      // Data after the padding: the first character that follows it.
      {"symbol after padding", "Zm8=Zm8=", 4},
      {"two padded texts joined", "Zg==Zm9vYg==", 4},
      {"two padded texts joined by a line break", "Zg==\nZm9v", 5},
      {"third =", "Zg===", 4},
      {"space after padding", "Zm8= ", 4},
      // Characters outside the alphabet.
      {"URL-safe minus", "Zm9v-_8=", 4},
      {"URL-safe underscore", "Zm9vYm_y", 6},
      {"space", "Zm9v Ym", 4},
      {"tab", "\tZm9v", 0},
      {"NUL", "Zm9v\0"s, 4},
      {"non-ASCII byte", "Zm\xc3\xa9", 2},
      {"bad character deep in a long run", "QUJDREVGR0hJSktMTU5PUFFSU1RVVl.YWVo=", 30},
  };
  for (const auto& c : cases) {
    Result<std::string> decoded = base64::decode(c.text);
    ASSERT_TRUE(decoded.error) << c.what;
    EXPECT_EQ(decoded.error.message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.what;
  }
}

TEST(Base64Decode, BreakingTextIntoLinesChangesNothing) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 5));
  const std::string text = base64::encode(bytes);
  for (std::size_t width : {1, 2, 3, 4, 5, 7, 16, 19, 64, 76}) {
    for (std::string_view newline : {"\n", "\r\n", "\r"}) {
      std::string broken;
      for (std::size_t at = 0; at < text.size(); at += width) {
        broken.append(text, at, width);
        broken.append(newline);
      }
      Result<std::string> decoded = base64::decode(broken);
      ASSERT_FALSE(decoded.error) << width << ": " << decoded.error.message();
      EXPECT_EQ(decoded.value, bytes) << width;
    }
  }
}

TEST(Base64Decode, EncodedBytesOfEveryLengthComeBack) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    Result<std::string> decoded = base64::decode(base64::encode(bytes));
    ASSERT_FALSE(decoded.error) << n;
    EXPECT_EQ(decoded.value, bytes) << n;
    bytes.push_back(static_cast<char>(255 - n * 13));
  }
}

TEST(Base64Decode, EveryByteOutsideTheAlphabetIsRefusedWhereItStands) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVph";  // 36 symbols
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (alphabet.find(c) != std::string::npos || c == '\n' || c == '\r' || c == '=') continue;
    for (std::size_t at : {0, 5, 17, 35}) {
      std::string text = valid;
      text[at] = c;
      Result<std::string> decoded = base64::decode(text);
      ASSERT_TRUE(decoded.error) << b << " at " << at;
      EXPECT_EQ(decoded.error.message(), "illegal base64 data at input byte " + std::to_string(at))
          << b << " at " << at;
    }
  }
}

}  // namespace
