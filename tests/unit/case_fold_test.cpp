#include "text/case_fold.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(SimpleFold, Table) {
  struct Case {
    char32_t in;
    char32_t folded;
  };
  const Case cases[] = {
      {U'A', U'a'},     {U'Z', U'z'},         {U'a', U'a'},       {U'@', U'@'},
      {U'[', U'['},     {0x212A, U'k'},       {U'K', U'k'},       {0x017F, U's'},
      {0x00C9, 0x00E9}, {0x00E9, 0x00E9},     {0x03A3, 0x03C3},   {0x03C2, 0x03C3},
      {0x1E9E, 0x00DF}, {0x00DF, 0x00DF},     {0x0130, 0x0130},   {0x2126, 0x03C9},
      {0x0100, 0x0101}, {0x0101, 0x0101},     {0x012E, 0x012F},   {0x0400, 0x0450},
      {0xFF21, 0xFF41}, {0x10400, 0x10428},   {0x1E921, 0x1E943}, {0xAB70, 0x13A0},
      {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(unicode::simpleFold(c.in), c.folded);
  }
}

TEST(EqualSimpleFold, Table) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"code", "code", true},
      {"CODE", "code", true},
      {"Code", "cOdE", true},
      {"", "", true},
      {"code", "cod", false},
      {"cod", "code", false},
      {"code", "", false},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign
      {"K", "\xE2\x84\xAA", true},
      {"\xC5\xBF", "S", true},  // long s
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},                  // full folding (ß to ss) is not applied
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and capital sharp s
      {"\xC4\xB0", "i", false},            // dotted capital I has no simple folding
      {"\xFF", "\xEF\xBF\xBD", true},      // an invalid byte counts as U+FFFD
      {"\xFF\xFF", "\xEF\xBF\xBD", false},
      {"a\x80", "A\xEF\xBF\xBD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(unicode::equalSimpleFold(c.a, c.b), c.equal);
  }
}

}  // namespace
