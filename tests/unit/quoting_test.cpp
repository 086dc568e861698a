#include "text/quoting.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http_reply.h"
#include "text/utf8.h"

namespace {

using namespace std::string_literals;

std::string utf8Of(char32_t cp) {
  std::string out;
  utf8::append(out, cp);
  return out;
}

struct CharacterCase {
  char32_t cp;
  const char* written;  // inside the quotes; nullptr: the character stands as it is
};

// Characters just inside and just outside the printable ranges that decide what a person sees.
TEST(Quoted, CharactersAroundThePrintableRanges) {
  const CharacterCase cases[] = {
      {0x20, nullptr},           {0x7e, nullptr},          {0x7f, "\\x7f"},
      {0x80, "\\u0080"},         {0x85, "\\u0085"},        {0x9f, "\\u009f"},
      {0xa0, "\\u00a0"},         {0xa1, nullptr},          {0xac, nullptr},
      {0xad, "\\u00ad"},         {0xae, nullptr},          {0x301, nullptr},
      {0x2000, "\\u2000"},       {0x200a, "\\u200a"},      {0x200b, "\\u200b"},
      {0x200c, "\\u200c"},       {0x200d, "\\u200d"},      {0x200e, "\\u200e"},
      {0x200f, "\\u200f"},       {0x2010, nullptr},        {0x2027, nullptr},
      {0x2028, "\\u2028"},       {0x2029, "\\u2029"},      {0x202a, "\\u202a"},
      {0x202d, "\\u202d"},       {0x202e, "\\u202e"},      {0x202f, "\\u202f"},
      {0x2030, nullptr},         {0x2064, "\\u2064"},      {0x2065, "\\u2065"},
      {0x2066, "\\u2066"},       {0x2069, "\\u2069"},      {0x206f, "\\u206f"},
      {0x2070, nullptr},         {0x3000, "\\u3000"},      {0x767b, nullptr},
      {0xd7fb, nullptr},         {0xe000, "\\ue000"},      {0xf8ff, "\\uf8ff"},
      {0xf900, nullptr},         {0xfefc, nullptr},        {0xfeff, "\\ufeff"},
      {0xff01, nullptr},         {0xfffd, nullptr},        {0xfffe, "\\ufffe"},
      {0xffff, "\\uffff"},       {0x10000, nullptr},       {0x1f600, nullptr},
      {0x1f64f, nullptr},        {0xe0000, "\\U000e0000"}, {0xe0001, "\\U000e0001"},
      {0xe0020, "\\U000e0020"},  {0xe0100, nullptr},       {0xf0000, "\\U000f0000"},
      {0x10ffff, "\\U0010ffff"},
  };
  for (const CharacterCase& c : cases) {
    std::string text = utf8Of(c.cp);
    std::string expected = "\"" + (c.written ? std::string(c.written) : text) + "\"";
    EXPECT_EQ(quoting::quoted(text), expected) << "U+" << std::hex << std::uint32_t{c.cp};
  }
}

struct TextCase {
  const char* what;
  std::string text;
  std::string quoted;
};

TEST(Quoted, EscapeForms) {
  const TextCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain", R"("plain")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", "\0\x01\x1b]52;c;\x07\x7f"s, R"("\x00\x01\x1b]52;c;\a\x7f")"},
      {"valid non-ASCII", "/hop/\xc3\xbc/\xe7\x99\xbb", "\"/hop/\xc3\xbc/\xe7\x99\xbb\""},
      {"right-to-left override hides a name", "/\xe2\x80\xaetxt.exe10", R"("/\u202etxt.exe10")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"cut sequence", "ok\xe6\x97", R"("ok\xe6\x97")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"never a lead byte", "\xf5\x80", R"("\xf5\x80")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(quoting::quoted(c.text), c.quoted) << c.what;
}

TEST(Quoted, PlainAndLineFormsLeaveQuotesAlone) {
  const std::string text = "say \"hi\"\\\t\x1b[2J\xe2\x80\xae";
  EXPECT_EQ(quoting::plain(text), R"(say "hi"\\t\x1b[2J\u202e)");
  EXPECT_EQ(quoting::lineSafe(text), "say \"hi\"\\\t\\x1b[2J\\u202e");
}

// Whole lines of output (error lines, -v heads): nothing a terminal would act on.
TEST(Quoted, LineSafeEscapesEveryControlButTab) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"line\nbreak\r", R"(line\nbreak\r)"},
      {"\x1b]52;c;cHduZWQ=\x07", R"(\x1b]52;c;cHduZWQ=\a)"},  // OSC 52 sets the clipboard
      {"\x1b[2J", R"(\x1b[2J)"},                              // clears the screen
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
      {"del\x7f", R"(del\x7f)"},
      {"c1 \xc2\x9b"
       "2J",
       R"(c1 \u009b2J)"},                                  // CSI as a C1 control
      {"\xc3\xbc \xe2\x82\xac", "\xc3\xbc \xe2\x82\xac"},  // printable
      {"nbsp\xc2\xa0", R"(nbsp\u00a0)"},
      {"stray \xff \xc2", R"(stray \xff \xc2)"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoting::lineSafe(c.in), c.out) << c.out;
}

TEST(Quoted, HttpQuotedCutsAtMaxBytes) {
  EXPECT_EQ(http::quoted("abcdef", 3), R"("abc...")");
  EXPECT_EQ(http::quoted("abc", 3), R"("abc")");
  EXPECT_EQ(http::quoted("a\nbc", 3), R"("a\nb...")");
  EXPECT_EQ(http::quoted("ab\xc3\xbc", 3), R"("ab\xc3...")");  // cut inside a character
}

}  // namespace
