#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* what;
  std::string text;
  std::string json;
};

std::string asJsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

TEST(JsonWriterString, EscapesExactlyTheListedCharacters) {
  const EscapeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "abc XYZ 019", R"("abc XYZ 019")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"other control bytes in lowercase hex", "\x01\x0b\x0e\x1a\x1f",
       R"("\u0001\u000b\u000e\u001a\u001f")"},
      {"HTML characters", "<a href=x>&amp;</a>",
       R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"slash unescaped", "TestDevice/1.0", R"("TestDevice/1.0")"},
      {"base64 symbols unescaped", "ab+/cd==", R"("ab+/cd==")"},
      {"DEL and other printable ASCII unchanged", "\x7f ~!#$%'()*,-.:;?@[]^_`{|}",
       "\"\x7f ~!#$%'()*,-.:;?@[]^_`{|}\""},
      {"two-byte characters unchanged", "Zoë ñ \xc2\x80 \xdf\xbf", "\"Zoë ñ \xc2\x80 \xdf\xbf\""},
      {"three-byte characters unchanged", "東京 \xe0\xa0\x80 \xef\xbf\xbf \xee\x80\x80",
       "\"東京 \xe0\xa0\x80 \xef\xbf\xbf \xee\x80\x80\""},
      {"four-byte characters unchanged", "🔑 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\"🔑 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\""},
      {"a valid U+FFFD unchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"U+2028 and U+2029",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"neighbours of U+2028 unchanged", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Each byte of an invalid sequence becomes one \ufffd.
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"two continuation bytes", "\xbf\x80", R"("\ufffd\ufffd")"},
      {"overlong two-byte NUL", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong two-byte slash", "\xc1\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"high surrogate in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"low surrogate in UTF-8", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"bytes above F4", "\xf5\xf8\xfe\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated two-byte at the end", "a\xc3", R"("a\ufffd")"},
      {"truncated three-byte at the end", "a\xe6\x9d", R"("a\ufffd\ufffd")"},
      {"truncated four-byte before ASCII", "\xf0\x9f\x94z", R"("\ufffd\ufffd\ufffdz")"},
      {"truncated U+2028", "\xe2\x80", R"("\ufffd\ufffd")"},
      {"lead byte followed by a lead byte", "\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"invalid byte before an escape", "\xff<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asJsonString(c.text), c.json) << c.what;
  }
}

TEST(JsonWriterString, AppendsToWhatIsThere) {
  std::string out = "x:";
  json::appendString(out, "a<b");
  EXPECT_EQ(out, R"(x:"a\u003cb")");
}

TEST(JsonWriterObject, CompactMembersInByteOrderOfKeys) {
  EXPECT_EQ(json::writeObject({}), "{}");
  EXPECT_EQ(
      json::writeObject({{"user_agent", "TestDevice/1.0"}, {"identifier", "test-device-001"}}),
      R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})");
  // Byte order: upper case before lower case, a prefix before its extensions, and bytes
  // above 0x7f after all ASCII.
  EXPECT_EQ(json::writeObject({{"b", "1"}, {"ä", "2"}, {"B", "3"}, {"ab", "4"}, {"a", "5"}}),
            "{\"B\":\"3\",\"a\":\"5\",\"ab\":\"4\",\"b\":\"1\",\"ä\":\"2\"}");
  EXPECT_EQ(json::writeObject({{"", ""}}), R"({"":""})");
}

TEST(JsonWriterObject, KeysAreEscapedLikeValues) {
  EXPECT_EQ(json::writeObject({{"<k>\n", "v&\xff"}}), R"({"\u003ck\u003e\n":"v\u0026\ufffd"})");
}

TEST(JsonWriterObject, LoginPayloadIsSixtyTwoBytes) {
  const std::string payload =
      json::writeObject({{"identifier", "test-device-001"}, {"user_agent", "TestDevice/1.0"}});
  EXPECT_EQ(payload.size(), 62u);
}

}  // namespace
