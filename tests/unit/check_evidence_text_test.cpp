#include <gtest/gtest.h>

#include <string>

#include "tools/device_login/check/evidence_text.h"

namespace {

using namespace std::string_literals;

struct ExcerptCase {
  const char* what;
  std::string text;
  std::size_t limit;
  std::string excerpt;
};

TEST(PrintableExcerpt, KeepsOneLineOfPrintableUtf8) {
  const ExcerptCase cases[] = {
      {"empty", "", 10, ""},
      {"plain", "UnPadding error", 80, "UnPadding error"},
      {"line breaks and tab", "a\nb\r\nc\td", 80, R"(a\nb\r\nc\td)"},
      {"quote and backslash unchanged", R"(Post "http://h/": \d)", 80, R"(Post "http://h/": \d)"},
      {"NUL, other controls and DEL", "\0\x01\x1b[0m\x7f"s, 80, R"(\x00\x01\x1b[0m\x7f)"},
      {"valid non-ASCII stays", "登录失败: code=401", 80, "登录失败: code=401"},
      {"invalid bytes by number", "a\x80z\xff", 80, R"(a\x80z\xff)"},
      {"cut sequence by number", "ok\xe6\x97", 80, R"(ok\xe6\x97)"},
      {"C1 control", "\xc2\x85", 80, R"(\u0085)"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", 80, R"(a\u2028z\u2029)"},
      {"byte-order mark and non-characters", "\xef\xbb\xbf\xef\xbf\xbe\xef\xbf\xbf", 80,
       R"(\ufeff\ufffe\uffff)"},
      {"exactly at the limit", "abcde", 5, "abcde"},
      {"cut at the limit", "abcdef", 5, "abcde..."},
      {"never inside a character", "ab登录", 4, "ab..."},
      {"never inside an escape", "abc\n", 4, "abc..."},
  };
  for (const ExcerptCase& c : cases) {
    EXPECT_EQ(check::printableExcerpt(c.text, c.limit), c.excerpt) << c.what;
  }
}

TEST(PrintableExcerpt, QuotedFormAddsTheQuotes) {
  EXPECT_EQ(check::quotedExcerpt("ok", 10), "\"ok\"");
  EXPECT_EQ(check::quotedExcerpt(R"(a"b\c)", 10), R"("a\"b\\c")");
  EXPECT_EQ(check::quotedExcerpt("a\nb", 10), R"("a\nb")");
}

}  // namespace
