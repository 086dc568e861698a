// The value language of options and thresholds: every accepted form with what it reads as,
// and every refused one with its exact message.
#include "text/value_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Reads {
  std::string_view text;
  double value;
};

TEST(ParseDuration, AcceptedForms) {
  const Reads cases[] = {
      {"500ms", 0.5},
      {"5s", 5},
      {"1m30s", 90},
      {"1m", 60},
      {"2h", 7200},
      {"1.5h", 5400},
      {"1h30m", 5400},
      {"1h2m3s", 3723},
      {"250us", 250e-6},
      {"250\xC2\xB5s", 250e-6},
      {"1s500ms", 1.5},
      {"90", 90},
      {"0.25", 0.25},
      {".5s", 0.5},
      {"1e3", 1000},
      {"1e3ms", 1},
      {"0", 0},
      {"0s", 0},
      {"-5s", -5},
      {"-1m30s", -90},
      {"+5s", 5},
      {"1e400", kInfinity},
      {"1e400s", kInfinity},
      {"1e-400s", 0},
  };
  for (const Reads& each : cases) {
    Result<double> read = value_units::parseDuration(each.text);
    ASSERT_TRUE(read.ok()) << each.text << ": " << read.error.message();
    EXPECT_DOUBLE_EQ(read.value, each.value) << each.text;
  }
}

TEST(ParseDuration, RefusedForms) {
  for (std::string_view text : {"",    "5x",   "1m30", "5 s",    " 5s",   "5s ",  "s",     "ms",
                                "-",   "--5s", "5S",   "5sec",   "30s1m", "1s1s", "1ms1s", "5s!",
                                "inf", "nan",  "1e",   "1.5.3s", "0x10",  "5,5s", "5s5",   "us"}) {
    Result<double> read = value_units::parseDuration(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error.kind(), ErrorKind::usage);
    EXPECT_EQ(read.error.message(),
              "expected a duration such as 30s, 1m30s or 500ms, got '" + std::string(text) + "'");
  }
}

TEST(ParseRate, AcceptedForms) {
  const Reads cases[] = {
      {"500/s", 500}, {"30000/m", 500}, {"3600/h", 1}, {"100", 100},         {"0", 0},
      {"0.5/s", 0.5}, {"-1", -1},       {"1e9", 1e9},  {"1e400", kInfinity},
  };
  for (const Reads& each : cases) {
    Result<double> read = value_units::parseRate(each.text);
    ASSERT_TRUE(read.ok()) << each.text << ": " << read.error.message();
    EXPECT_DOUBLE_EQ(read.value, each.value) << each.text;
  }
}

TEST(ParseRate, RefusedForms) {
  for (std::string_view text :
       {"", "500/", "500/d", "500/sec", "/s", "500s", "500 /s", "5/s/s", "500/S", "x", "500rps"}) {
    Result<double> read = value_units::parseRate(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error.message(),
              "expected a rate such as 500/s, 30000/m or 100, got '" + std::string(text) + "'");
  }
}

TEST(ParseSize, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes;
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"1048576", 1048576},
      {"0", 0},
      {"512B", 512},
      {"512K", 512 * 1024},
      {"512k", 512 * 1024},
      {"1KB", 1024},
      {"1kb", 1024},
      {"1KiB", 1024},
      {"10M", 10 << 20},
      {"10MB", 10 << 20},
      {"10MiB", 10 << 20},
      {"1m", 1 << 20},
      {"1G", std::uint64_t{1} << 30},
      {"1GB", std::uint64_t{1} << 30},
      {"2T", std::uint64_t{2} << 40},
      {"18446744073709551615", kMost},
      {"18446744073709551616", kMost},
      {"99999999999999999999999K", kMost},
      {"16777216T", kMost},
  };
  for (const Case& each : cases) {
    Result<std::uint64_t> read = value_units::parseSize(each.text);
    ASSERT_TRUE(read.ok()) << each.text << ": " << read.error.message();
    EXPECT_EQ(read.value, each.bytes) << each.text;
  }
}

TEST(ParseSize, RefusedForms) {
  for (std::string_view text : {"", "M", "1.5M", "1 M", "-1", "+1", "1e3", "10MBs", "10Mi", "10iB",
                                "2P", "1KK", "K1", " 1K"}) {
    Result<std::uint64_t> read = value_units::parseSize(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error.message(),
              "expected a size such as 1048576, 512K or 10MB, got '" + std::string(text) + "'");
  }
}

}  // namespace
