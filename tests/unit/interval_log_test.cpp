#include "stats/interval_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stats/histogram_encoding.h"
#include "tests/support/run_client.h"
#include "tests/support/temp_file.h"
#include "text/base64.h"

namespace {

using stats::Histogram;
using stats::HistogramLayout;

const HistogramLayout kMicros(1, 3600LL * 1000 * 1000, 3);

Histogram histogramOf(std::initializer_list<std::int64_t> values) {
  Histogram histogram(kMicros);
  for (std::int64_t value : values) histogram.record(value);
  return histogram;
}

TEST(IntervalLog, HeaderLines) {
  EXPECT_EQ(stats::intervalLogHeader(1765791919.4741),
            "#[Histogram log format version 1.3]\n"
            "#[StartTime: 1765791919.474 (seconds since epoch), Mon Dec 15 09:45:19 UTC 2025]\n"
            "#[BaseTime: 1765791919.474 (seconds since epoch)]\n"
            "\"StartTimestamp\",\"Interval_Length\",\"Interval_Max\","
            "\"Interval_Compressed_Histogram\"\n");
}

TEST(IntervalLog, IntervalLine) {
  Histogram histogram = histogramOf({1500, 2769});
  std::string encoded = base64::encode(stats::encodeCompressed(histogram));
  EXPECT_EQ(stats::intervalLogLine(2, 1.0004, histogram, 1000),
            "2.000,1.000,2.769," + encoded + "\n");
  EXPECT_EQ(stats::intervalLogLine(0.5, 1, histogram, 1000, "ok"),
            "Tag=ok,0.500,1.000,2.769," + encoded + "\n");
}

TEST(IntervalLog, WrittenLogReadsBack) {
  std::string text = stats::intervalLogHeader(1000000000.25);
  text += "#[device_login outcomes ok=3]\n";
  text += stats::intervalLogLine(0, 1, histogramOf({10, 20}), 1000);
  text += stats::intervalLogLine(1, 1, histogramOf({30}), 1000, "ok");
  Result<stats::IntervalLog> log = stats::readIntervalLog(text);
  ASSERT_TRUE(log.ok()) << log.error.message();
  EXPECT_DOUBLE_EQ(log.value.startTime, 1000000000.25);
  ASSERT_EQ(log.value.comments.size(), 2u);
  EXPECT_EQ(log.value.comments[0], "[Histogram log format version 1.3]");
  EXPECT_EQ(log.value.comments[1], "[device_login outcomes ok=3]");
  ASSERT_EQ(log.value.intervals.size(), 2u);
  EXPECT_EQ(log.value.intervals[0].tag, "");
  EXPECT_DOUBLE_EQ(log.value.intervals[0].start, 1000000000.25);
  EXPECT_EQ(log.value.intervals[1].tag, "ok");
  EXPECT_DOUBLE_EQ(log.value.intervals[1].start, 1000000001.25);
  EXPECT_DOUBLE_EQ(log.value.intervals[1].length, 1);
  Histogram read(kMicros);
  EXPECT_FALSE(stats::addEncoded(log.value.intervals[0].histogram, read));
  EXPECT_EQ(read, histogramOf({10, 20}));
}

TEST(IntervalLog, StartsWithoutBaseTime) {
  std::string histogram = base64::encode(stats::encodeCompressed(histogramOf({1})));
  struct Case {
    const char* name;
    std::string text;
    double start;
  };
  const Case cases[] = {
      {"relative to StartTime",
       "#[StartTime: 1000000000.000 (seconds since epoch)]\n5.5,1,0," + histogram + "\n",
       1000000005.5},
      {"absolute",
       "#[StartTime: 1000000000.000 (seconds since epoch)]\n1000000007.5,1,0," + histogram + "\n",
       1000000007.5},
      {"no header", "3.25,1,0," + histogram + "\r\n", 3.25},
      {"base time zero",
       "#[StartTime: 1000000000 ]\n#[BaseTime: 0.000 (seconds since epoch)]\n4,1,0," + histogram +
           "\n",
       4},
  };
  for (const Case& c : cases) {
    Result<stats::IntervalLog> log = stats::readIntervalLog(c.text);
    ASSERT_TRUE(log.ok()) << c.name << ": " << log.error.message();
    ASSERT_EQ(log.value.intervals.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(log.value.intervals[0].start, c.start) << c.name;
  }
}

TEST(IntervalLog, RefusedLines) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"#[StartTime: soon]\n", "line 1: invalid StartTime"},
      {"#[BaseTime: ]\n", "line 1: invalid BaseTime"},
      {"\n0,1,2\n", "line 2: expected 4 comma-separated fields"},
      {"0,1,2,AAAA,x\n", "line 1: expected 4 comma-separated fields"},
      {"Tag=x\n", "line 1: expected 4 comma-separated fields"},
      {"zero,1,2,AAAA\n", "line 1: invalid number \"zero\""},
      {"0,,2,AAAA\n", "line 1: invalid number \"\""},
      {"0,1,nan,AAAA\n", "line 1: invalid number \"nan\""},
      {"0,1,2,A*AA\n", "line 1: illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    Result<stats::IntervalLog> log = stats::readIntervalLog(c.text);
    EXPECT_EQ(log.error.message(), c.error) << c.text;
    EXPECT_EQ(log.error.kind(), ErrorKind::decode) << c.text;
  }
}

// hdr-histogram-js, a separate implementation from the npm registry, reads our log.
TEST(IntervalLog, ReadByAnIndependentImplementation) {
  const std::string nodeDir = std::string(DLT_BUILD_DIR) + "/test-node";
  e2e::RunResult install =
      e2e::Process("/bin/bash", e2e::environment({"PATH=/usr/bin:/bin", "HOME=/tmp"}),
                   {std::string(DLT_SOURCE_DIR) + "/tests/readers/node/install.sh", nodeDir})
          .finish(std::chrono::minutes(5));
  ASSERT_EQ(install.exitStatus, 0) << install.err;

  // Three intervals, one tagged (which the reader leaves out), values over six decades.
  Histogram first(kMicros);
  for (std::int64_t v = 1; v <= 5000; ++v) first.record(v * 37);
  Histogram second(kMicros);
  second.record(1'000'000, 10);
  second.record(250, 990);
  std::string text = stats::intervalLogHeader(1765791919.5);
  text += stats::intervalLogLine(0, 1, first, 1000);
  text += stats::intervalLogLine(0, 1, histogramOf({7, 7}), 1000, "refused");
  text += stats::intervalLogLine(1, 1, second, 1000);
  TempFile log(text);

  e2e::RunResult read =
      e2e::Process(
          "/usr/bin/node", e2e::environment({"NODE_PATH=" + nodeDir + "/node_modules"}),
          {std::string(DLT_SOURCE_DIR) + "/tests/readers/node/read_hdr_log.js", log.path()})
          .finish(std::chrono::minutes(1));
  ASSERT_EQ(read.exitStatus, 0) << read.err;
  // The 6000 values sorted: 37..222 (6), 250 (990), then 259, 296, ... 185000, then 1e6 (10).
  // Each percentile is the highest value equivalent to the value of its rank.
  EXPECT_EQ(read.out,
            "{\"intervals\":[{\"start_ms\":1765791919500,\"end_ms\":1765791920500,\"count\":5000},"
            "{\"start_ms\":1765791920500,\"end_ms\":1765791921500,\"count\":1000}],"
            "\"count\":6000,\"p0\":37,\"p50\":74431,\"p90\":163199,\"p99\":183167,"
            "\"p999\":1000447,\"p100\":1000447}\n");
  Histogram total(kMicros);
  total.add(first);
  total.add(second);
  EXPECT_EQ(total.valueAtPercentile(50), 74431);
  EXPECT_EQ(total.valueAtPercentile(99.9), 1000447);
}

}  // namespace
