// The streaming gzip decoder on its own: pieces of any size, members back to back, and
// errors that stick while the bytes decoded before them stay.
#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace {

std::string gzipped(std::string_view text) {
  return gzip::compress(text, Z_BEST_COMPRESSION).value;
}

TEST(GzipDecoder, NoInputIsAnEmptyStream) {
  gzip::Decoder decoder;
  std::string out;
  EXPECT_FALSE(decoder.decode("", out));
  EXPECT_FALSE(decoder.finish());
  EXPECT_EQ(out, "");
}

TEST(GzipDecoder, AnyPieceSizesAndMembersBackToBack) {
  std::string first(300000, 'a');
  for (std::size_t i = 0; i < first.size(); i += 7) first[i] = static_cast<char>('a' + i % 26);
  std::string input = gzipped(first) + gzipped("") + gzipped("second");
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, input.size()}) {
    gzip::Decoder decoder;
    std::string out = "kept:";
    for (std::size_t at = 0; at < input.size(); at += piece) {
      ASSERT_FALSE(decoder.decode(std::string_view(input).substr(at, piece), out)) << piece;
    }
    EXPECT_FALSE(decoder.finish()) << piece;
    EXPECT_TRUE(out == "kept:" + first + "second") << piece;
  }
}

TEST(GzipDecoder, FinishInsideAMemberFails) {
  std::string input = gzipped("hello") + gzipped("world");
  for (std::size_t cut : {std::size_t{1}, std::size_t{9}, input.size() / 2 + 1, input.size() - 1}) {
    gzip::Decoder decoder;
    std::string out;
    ASSERT_FALSE(decoder.decode(std::string_view(input).substr(0, cut), out)) << cut;
    EXPECT_EQ(decoder.finish().message(), "gzip data cut short") << cut;
  }
}

TEST(GzipDecoder, ErrorsStick) {
  std::string input = gzipped("hello");
  input[input.size() - 8] ^= 1;  // CRC-32
  gzip::Decoder decoder;
  std::string out;
  EXPECT_EQ(decoder.decode(input, out).message(), "corrupt gzip data: incorrect data check");
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(decoder.decode(gzipped("more"), out).message(),
            "corrupt gzip data: incorrect data check");
  EXPECT_EQ(decoder.finish().message(), "corrupt gzip data: incorrect data check");
  EXPECT_EQ(out, "hello");
}

TEST(GzipDecoder, RefusesOtherFormats) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "corrupt gzip data: incorrect header check"},
      {std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       "corrupt gzip data: incorrect header check"},
      {std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10),
       "corrupt gzip data: unknown compression method"},
  };
  for (const auto& [input, message] : cases) {
    gzip::Decoder decoder;
    std::string out;
    EXPECT_EQ(decoder.decode(input, out).message(), message);
    EXPECT_EQ(out, "");
  }
}

// A cap on the output: data of exactly the cap decodes; one byte more stops the decoder
// with at most the cap and one byte kept, however large the expansion.
TEST(GzipDecoder, AnOutputCapStopsTheExpansion) {
  const std::string zeros(std::size_t{64} << 20, '\0');
  const std::string bomb = gzipped(zeros);
  ASSERT_LT(bomb.size(), std::size_t{128} * 1024);
  struct CapCase {
    std::string input;
    std::size_t cap;
    bool over;
  };
  const CapCase cases[] = {
      {gzipped(std::string(1000, 'a')), 1000, false},
      {gzipped(std::string(1001, 'a')), 1000, true},
      {gzipped("") + gzipped(std::string(600, 'a')) + gzipped(std::string(401, 'b')), 1000, true},
      {bomb, std::size_t{1} << 20, true},
  };
  for (const CapCase& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.input.size()}) {
      gzip::Decoder decoder;
      decoder.limitOutput(c.cap);
      std::string out;
      Error error;
      for (std::size_t at = 0; at < c.input.size() && !error; at += piece) {
        error = decoder.decode(std::string_view(c.input).substr(at, piece), out);
      }
      EXPECT_EQ(decoder.outputLimitReached(), c.over) << c.cap << " in pieces of " << piece;
      EXPECT_EQ(error.message(),
                c.over ? "decoded data larger than " + std::to_string(c.cap) + " bytes" : "");
      EXPECT_LE(out.size(), c.cap + 1);
      EXPECT_LE(out.capacity(), 4 * c.cap + 256 * 1024) << "memory follows the cap";
    }
  }
}

}  // namespace
