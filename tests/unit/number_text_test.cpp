#include "text/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

// What logs and descriptions may hold where a number belongs, and what must not pass for one.
TEST(ReadWhole, Doubles) {
  struct Case {
    std::string_view text;
    bool read;
    double value;
  };
  const Case cases[] = {
      {"0.25", true, 0.25}, {"1e3", true, 1000}, {"-3", true, -3},  {"12", true, 12},
      {"", false, 0},       {" 1", false, 0},    {"1 ", false, 0},  {"1ms", false, 0},
      {"+1", false, 0},     {"inf", false, 0},   {"nan", false, 0}, {"1e999", false, 0},
  };
  for (const Case& each : cases) {
    double value = 0;
    EXPECT_EQ(number_text::readWhole(each.text, value), each.read) << each.text;
    if (each.read) {
      EXPECT_EQ(value, each.value) << each.text;
    }
  }
}

TEST(ReadWhole, Integers) {
  std::uint64_t count = 0;
  EXPECT_TRUE(number_text::readWhole("18446744073709551615", count));
  EXPECT_EQ(count, UINT64_MAX);
  EXPECT_FALSE(number_text::readWhole("18446744073709551616", count));
  EXPECT_FALSE(number_text::readWhole("-1", count));
  EXPECT_FALSE(number_text::readWhole("1.5", count));
  int status = 0;
  EXPECT_TRUE(number_text::readWhole("-401", status));
  EXPECT_EQ(status, -401);
  EXPECT_FALSE(number_text::readWhole("", status));
}

}  // namespace
