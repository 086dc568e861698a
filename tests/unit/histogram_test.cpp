#include "stats/histogram.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/histogram_encoding.h"

namespace {

using stats::Histogram;
using stats::HistogramLayout;

// Microseconds up to one hour, three significant digits: what the load engine records.
const HistogramLayout kMicros(1, 3600LL * 1000 * 1000, 3);

// A fixed pseudo-random sequence (64-bit LCG), so that every run checks the same values.
struct Sequence {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
};

struct DataSet {
  const char* name;
  std::vector<std::int64_t> values;
};

std::vector<DataSet> dataSets() {
  std::vector<DataSet> sets;
  sets.push_back({"one value", {4242}});
  sets.push_back({"zeros and ones", {0, 0, 1, 1, 1, 0}});
  std::vector<std::int64_t> ramp;
  for (std::int64_t v = 1; v <= 10000; ++v) ramp.push_back(v);
  sets.push_back({"1 to 10000", ramp});
  Sequence random{7};
  std::vector<std::int64_t> wide;
  for (int i = 0; i < 20000; ++i) {
    // Spread over nine decades: a mantissa times a power of ten.
    std::int64_t value = static_cast<std::int64_t>(random.next() % 1000 + 1);
    for (std::uint64_t e = random.next() % 7; e > 0; --e) value *= 10;
    wide.push_back(value);
  }
  sets.push_back({"nine decades", wide});
  std::vector<std::int64_t> stall(990, 350);
  stall.insert(stall.end(), 10, 1'000'000);
  sets.push_back({"a stall in one percent", stall});
  return sets;
}

Histogram histogramOf(const std::vector<std::int64_t>& values,
                      const HistogramLayout& layout = kMicros) {
  Histogram histogram(layout);
  for (std::int64_t value : values) histogram.record(value);
  return histogram;
}

TEST(HistogramLayout, MicrosecondsForAnHour) {
  EXPECT_EQ(kMicros.countsLength(), 23552u);
}

struct EquivalenceCase {
  std::int64_t value;
  std::int64_t lowest;
  std::int64_t highest;
};

TEST(HistogramLayout, EquivalentValues) {
  const EquivalenceCase cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {2047, 2047, 2047},
      {2048, 2048, 2049},
      {2500, 2500, 2501},
      {8191, 8188, 8191},
      {8192, 8192, 8199},
      {10007, 10000, 10007},
      {10009, 10008, 10015},
      {8180 * 1024, 8180 * 1024, 8183 * 1024 + 1023},
      {8191 * 1024, 8188 * 1024, 8191 * 1024 + 1023},
      {3600LL * 1000 * 1000, 3598712832LL, 3600809983LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kMicros.lowestEquivalent(c.value), c.lowest) << c.value;
    EXPECT_EQ(kMicros.highestEquivalent(c.value), c.highest) << c.value;
    EXPECT_EQ(kMicros.valueAt(kMicros.indexOf(c.value)), c.lowest) << c.value;
  }
}

TEST(HistogramLayout, ParameterRanges) {
  struct Case {
    std::int64_t lowest, highest;
    int digits;
    bool valid;
  };
  const Case cases[] = {
      {1, 2, 3, true},
      {1, 1, 3, false},
      {0, 100, 3, false},
      {1, 100, 0, false},
      {1, 100, 6, false},
      {1000, 1999, 2, false},
      {1000, 2000, 2, true},
      {1LL << 44, INT64_MAX, 5, true},
      {1LL << 45, INT64_MAX, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HistogramLayout::valid(c.lowest, c.highest, c.digits), c.valid)
        << c.lowest << " " << c.highest << " " << c.digits;
  }
}

// The reference: the ceil(q/10000 * n)-th smallest value (at least the first), for a
// percentile of q hundredths of a percent.
std::int64_t referencePercentile(std::vector<std::int64_t> sorted, int q) {
  std::size_t n = sorted.size();
  std::size_t rank = (static_cast<std::size_t>(q) * n + 9999) / 10000;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

TEST(Histogram, PercentilesMatchASortedArray) {
  const int hundredthsOfPercent[] = {0, 1, 100, 2500, 5000, 9000, 9900, 9990, 9999, 10000};
  for (const DataSet& set : dataSets()) {
    Histogram histogram = histogramOf(set.values);
    std::vector<std::int64_t> sorted = set.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(histogram.totalCount(), sorted.size()) << set.name;
    for (int q : hundredthsOfPercent) {
      std::int64_t reference = referencePercentile(sorted, q);
      std::int64_t expected =
          q == 0 ? kMicros.lowestEquivalent(reference) : kMicros.highestEquivalent(reference);
      EXPECT_EQ(histogram.valueAtPercentile(q / 100.0), expected) << set.name << " at " << q;
      // Three significant digits: within a thousandth of the true value.
      EXPECT_LE(std::abs(histogram.valueAtPercentile(q / 100.0) - reference), reference / 1000 + 1)
          << set.name << " at " << q;
    }
    EXPECT_EQ(histogram.min(), kMicros.lowestEquivalent(sorted.front())) << set.name;
    EXPECT_EQ(histogram.max(), kMicros.highestEquivalent(sorted.back())) << set.name;
  }
}

TEST(Histogram, EmptyReportsZero) {
  Histogram empty(kMicros);
  EXPECT_EQ(empty.totalCount(), 0u);
  EXPECT_EQ(empty.min(), 0);
  EXPECT_EQ(empty.max(), 0);
  EXPECT_EQ(empty.valueAtPercentile(50), 0);
  EXPECT_EQ(empty.usedLength(), 0u);
}

// Values below the sub-bucket count are their own equivalence range, so their mean is exact;
// larger ones count at the middle of theirs.
TEST(Histogram, MeanTakesEachValueAtTheMiddleOfItsRange) {
  Histogram empty(kMicros);
  EXPECT_EQ(empty.mean(), 0);
  Histogram small(kMicros);
  small.record(1);
  small.record(2, 2);
  small.record(5);
  EXPECT_DOUBLE_EQ(small.mean(), 2.5);
  Histogram large(kMicros);
  large.record(1'000'001);
  std::int64_t low = kMicros.lowestEquivalent(1'000'001);
  std::int64_t high = kMicros.highestEquivalent(1'000'001);
  EXPECT_DOUBLE_EQ(large.mean(), (static_cast<double>(low) + static_cast<double>(high)) / 2);
}

TEST(Histogram, OutOfRangeValuesAreClamped) {
  Histogram histogram(HistogramLayout(1, 10000, 3));
  histogram.record(-5);
  histogram.record(1'000'000);
  EXPECT_EQ(histogram.min(), 0);
  EXPECT_EQ(histogram.max(), histogram.layout().highestEquivalent(10000));
  EXPECT_EQ(histogram.totalCount(), 2u);
}

TEST(Histogram, MergeEqualsRecordingTheUnion) {
  std::vector<DataSet> sets = dataSets();
  for (std::size_t a = 0; a < sets.size(); ++a) {
    for (std::size_t b = 0; b < sets.size(); ++b) {
      Histogram merged = histogramOf(sets[a].values);
      merged.add(histogramOf(sets[b].values));
      std::vector<std::int64_t> both = sets[a].values;
      both.insert(both.end(), sets[b].values.begin(), sets[b].values.end());
      EXPECT_EQ(merged, histogramOf(both)) << sets[a].name << " + " << sets[b].name;
    }
  }
}

TEST(Histogram, MergeAcrossLayoutsCountsEachSubBucketAtItsValue) {
  // Two significant digits, up to a second: coarser sub-buckets than the target's.
  HistogramLayout coarse(1, 1'000'000, 2);
  Histogram source(coarse);
  source.record(1000, 3);   // sub-bucket [1000, 1007]
  source.record(54321, 2);  // sub-bucket [54272, 54783]
  Histogram target(kMicros);
  target.add(source);
  EXPECT_EQ(target.totalCount(), 5u);
  EXPECT_EQ(target.countAt(kMicros.indexOf(1000)), 3u);
  EXPECT_EQ(target.countAt(kMicros.indexOf(54272)), 2u);
}

TEST(Histogram, ResetEmptiesIt) {
  Histogram histogram = histogramOf({1, 2, 3});
  histogram.reset();
  EXPECT_EQ(histogram, Histogram(kMicros));
}

std::string inflated(const std::string& compressed) {
  std::string plain(1 << 20, '\0');
  uLongf size = plain.size();
  EXPECT_EQ(
      uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                 reinterpret_cast<const Bytef*>(compressed.data() + 8), compressed.size() - 8),
      Z_OK);
  plain.resize(size);
  return plain;
}

TEST(HistogramEncoding, ExactBytes) {
  Histogram histogram(kMicros);
  histogram.record(1);
  histogram.record(3, 2);
  std::string compressed = stats::encodeCompressed(histogram);
  ASSERT_GE(compressed.size(), 8u);
  EXPECT_EQ(compressed.substr(0, 4), std::string("\x1c\x84\x93\x14"));
  std::uint32_t length = (static_cast<unsigned char>(compressed[4]) << 24) |
                         (static_cast<unsigned char>(compressed[5]) << 16) |
                         (static_cast<unsigned char>(compressed[6]) << 8) |
                         static_cast<unsigned char>(compressed[7]);
  EXPECT_EQ(length, compressed.size() - 8);
  const std::string expected(
      "\x1c\x84\x93\x13"                  // V2 cookie
      "\x00\x00\x00\x04"                  // payload bytes
      "\x00\x00\x00\x00"                  // normalizing index offset
      "\x00\x00\x00\x03"                  // significant digits
      "\x00\x00\x00\x00\x00\x00\x00\x01"  // lowest discernible value
      "\x00\x00\x00\x00\xd6\x93\xa4\x00"  // highest trackable value: 3,600,000,000
      "\x3f\xf0\x00\x00\x00\x00\x00\x00"  // integer-to-double ratio 1.0
      "\x00\x02\x00\x04",                 // counts 0, 1, 0, 2 as ZigZag words
      44);
  EXPECT_EQ(inflated(compressed), expected);
}

TEST(HistogramEncoding, RunsOfEmptyCountsAndLargeCounts) {
  Histogram histogram(kMicros);
  histogram.record(5);
  histogram.record(2000, 300);              // after a run of 1994 empty counts
  histogram.record(1'000'000, 1ULL << 40);  // a count needing six LEB128 bytes
  std::string plain = inflated(stats::encodeCompressed(histogram));
  std::string payload = plain.substr(40);
  // ZigZag: -5 -> 9; 1 -> 2; -1994 -> 3987 = 0x93 0x1f; 300 -> 600 = 0xd8 0x04.
  EXPECT_EQ(payload.substr(0, 7), std::string("\x09\x02\x93\x1f\xd8\x04", 6) + payload[6]);
}

TEST(HistogramEncoding, RoundTrip) {
  for (const DataSet& set : dataSets()) {
    for (const HistogramLayout& layout :
         {kMicros, HistogramLayout(1, 1LL << 40, 2), HistogramLayout(1024, 1LL << 40, 4)}) {
      Histogram original = histogramOf(set.values, layout);
      Histogram decoded(layout);
      EXPECT_FALSE(stats::addEncoded(stats::encodeCompressed(original), decoded)) << set.name;
      EXPECT_EQ(decoded, original) << set.name;
    }
  }
}

TEST(HistogramEncoding, DecodingAddsToWhatIsThere) {
  Histogram target = histogramOf({10, 20});
  EXPECT_FALSE(stats::addEncoded(stats::encodeCompressed(histogramOf({20, 30})), target));
  EXPECT_EQ(target, histogramOf({10, 20, 20, 30}));
}

std::string compressedOf(const std::string& plain) {
  std::string out(compressBound(plain.size()) + 8, '\0');
  uLongf size = out.size() - 8;
  compress(reinterpret_cast<Bytef*>(out.data() + 8), &size,
           reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  out.resize(size + 8);
  out[0] = '\x1c';
  out[1] = '\x84';
  out[2] = '\x93';
  out[3] = '\x14';
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return out;
}

std::string header(const std::string& payloadLength,
                   const std::string& digits = std::string("\0\0\0\3", 4)) {
  return std::string("\x1c\x84\x93\x13", 4) + payloadLength + std::string(4, '\0') + digits +
         std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) +
         std::string("\x00\x00\x00\x00\x00\x00\x27\x10", 8) +  // highest 10000
         std::string("\x3f\xf0\x00\x00\x00\x00\x00\x00", 8);
}

TEST(HistogramEncoding, RefusedEncodings) {
  std::string good = stats::encodeCompressed(histogramOf({1, 2, 3}));
  std::string corrupt = good;
  corrupt[9] = static_cast<char>(corrupt[9] ^ 0x55);  // the zlib header's check bits
  std::string longer = good + "x";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "histogram encoding cut short"},
      {"V1 cookie", std::string("\x1c\x84\x93\x02\x00\x00\x00\x00", 8),
       "unknown histogram encoding cookie 0x1c849302"},
      {"cut", good.substr(0, good.size() - 3), "histogram encoding cut short"},
      {"trailing byte", longer, "histogram encoding longer than declared"},
      {"corrupt deflate", corrupt, "corrupt compressed histogram: incorrect header check"},
      {"plain cookie wrong", compressedOf(std::string(40, '\0')),
       "unknown histogram encoding cookie 0x00000000"},
      {"digits 9", compressedOf(header(std::string(4, '\0'), std::string("\x00\x00\x00\x09", 4))),
       "histogram parameters out of range"},
      {"payload cut", compressedOf(header(std::string("\x00\x00\x00\x05", 4)) + "\x02"),
       "histogram encoding cut short"},
      {"word cut", compressedOf(header(std::string("\x00\x00\x00\x01", 4)) + "\x82"),
       "histogram encoding cut short"},
      {"zeros past the end",
       compressedOf(header(std::string("\x00\x00\x00\x03", 4)) + "\xff\xff\x7f"),
       "histogram counts beyond its range"},
      {"payload longer", compressedOf(header(std::string("\x00\x00\x00\x01", 4)) + "\x02\x02"),
       "histogram encoding longer than declared"},
  };
  for (const Case& c : cases) {
    Histogram target = histogramOf({7});
    Error error = stats::addEncoded(c.bytes, target);
    EXPECT_EQ(error.message(), c.error) << c.name;
    EXPECT_EQ(error.kind(), ErrorKind::decode) << c.name;
    EXPECT_EQ(target, histogramOf({7})) << c.name;
  }
}

}  // namespace
