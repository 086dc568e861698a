// Thresholds as people write them: every metric and limit form that reads with what it reads
// as, every refused one with its exact line, and each metric judged on a record as load and
// merge both judge it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/device_login/load/threshold.h"

namespace device_login {
namespace {

using Metric = Threshold::Metric;
using Comparison = Threshold::Comparison;

struct Reads {
  std::string_view text;
  std::string shown;  // in reports
  Metric metric;
  double percentile;
  Comparison comparison;
  double limit;
};

TEST(ParseThreshold, AcceptedForms) {
  const Reads cases[] = {
      {"p99<250ms", "p99<250ms", Metric::latency, 99, Comparison::less, 250},
      {"p95<10ms", "p95<10ms", Metric::latency, 95, Comparison::less, 10},
      {"p99.9<=1s", "p99.9<=1s", Metric::latency, 99.9, Comparison::lessOrEqual, 1000},
      {"p(95)<1m30s", "p(95)<1m30s", Metric::latency, 95, Comparison::less, 90000},
      {"p(99.99)<500us", "p(99.99)<500us", Metric::latency, 99.99, Comparison::less, 0.5},
      {"p100<1s", "p100<1s", Metric::latency, 100, Comparison::less, 1000},
      {"p98<1s", "p98<1s", Metric::latency, 98, Comparison::less, 1000},
      {"p99 < 10ms", "p99<10ms", Metric::latency, 99, Comparison::less, 10},
      {" p 9 9 <\t1 0 m s ", "p99<10ms", Metric::latency, 99, Comparison::less, 10},
      {"avg<10ms", "avg<10ms", Metric::meanLatency, 0, Comparison::less, 10},
      {"med>1ms", "med>1ms", Metric::latency, 50, Comparison::greater, 1},
      {"min>=0ms", "min>=0ms", Metric::latency, 0, Comparison::greaterOrEqual, 0},
      {"max<2s", "max<2s", Metric::latency, 100, Comparison::less, 2000},
      {"count>=1000", "count>=1000", Metric::count, 0, Comparison::greaterOrEqual, 1000},
      {"count < 5", "count<5", Metric::count, 0, Comparison::less, 5},
      {"error_rate<0.1%", "error_rate<0.1%", Metric::errorRate, 0, Comparison::less, 0.001},
      {"error_rate<=0", "error_rate<=0", Metric::errorRate, 0, Comparison::lessOrEqual, 0},
      {"rate>=950/s", "rate>=950/s", Metric::rate, 0, Comparison::greaterOrEqual, 950},
      {"rate>=57000/m", "rate>=57000/m", Metric::rate, 0, Comparison::greaterOrEqual, 950},
      {"rate >= 950", "rate>=950", Metric::rate, 0, Comparison::greaterOrEqual, 950},
  };
  for (const Reads& each : cases) {
    Result<Threshold> read = parseThreshold(each.text);
    ASSERT_TRUE(read.ok()) << each.text << ": " << read.error.message();
    EXPECT_EQ(read.value.text, each.shown) << each.text;
    EXPECT_EQ(read.value.metric, each.metric) << each.text;
    EXPECT_DOUBLE_EQ(read.value.percentile, each.percentile) << each.text;
    EXPECT_EQ(read.value.comparison, each.comparison) << each.text;
    EXPECT_DOUBLE_EQ(read.value.limit, each.limit) << each.text;
  }
}

TEST(ParseThreshold, RefusedForms) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"q98<1s",
       "threshold \"q98<1s\": unknown metric \"q98\" (p50, p99.9 or any pN or p(N), avg, med, "
       "min, max, count, error_rate, rate)"},
      {"mean<1s",
       "threshold \"mean<1s\": unknown metric \"mean\" (p50, p99.9 or any pN or p(N), avg, "
       "med, min, max, count, error_rate, rate)"},
      {"p<1s",
       "threshold \"p<1s\": unknown metric \"p\" (p50, p99.9 or any pN or p(N), avg, med, min, "
       "max, count, error_rate, rate)"},
      {"p(95<1s",
       "threshold \"p(95<1s\": unknown metric \"p(95\" (p50, p99.9 or any pN or p(N), avg, "
       "med, min, max, count, error_rate, rate)"},
      {"p0<1s", "threshold \"p0<1s\": a percentile is above 0 and at most 100, as in p99.9"},
      {"p101<1s", "threshold \"p101<1s\": a percentile is above 0 and at most 100, as in p99.9"},
      {"p99<250", "threshold \"p99<250\": a latency limit needs its unit, ms or s (p99<250ms)"},
      {"avg<10", "threshold \"avg<10\": a latency limit needs its unit, ms or s (p99<250ms)"},
      {"p99 < 10x",
       "threshold \"p99 < 10x\": expected a duration such as 30s, 1m30s or 500ms, got '10x'"},
      {"p99<1m30",
       "threshold \"p99<1m30\": expected a duration such as 30s, 1m30s or 500ms, got '1m30'"},
      {"p99<-1ms", "threshold \"p99<-1ms\": the limit \"-1ms\" is not a number >= 0"},
      {"p99<", "threshold \"p99<\": the limit \"\" is not a number >= 0"},
      {"p99", "threshold \"p99\": no comparison (<, <=, >, >=), as in p99<250ms"},
      {"count>1.5", "threshold \"count>1.5\": a count is a whole number of requests (count>=1000)"},
      {"count>5/s", "threshold \"count>5/s\": a count is a whole number of requests (count>=1000)"},
      {"error_rate<2",
       "threshold \"error_rate<2\": an error rate is a percentage (0.1%) or a fraction up to 1"},
      {"rate>=950/d",
       "threshold \"rate>=950/d\": expected a rate such as 500/s, 30000/m or 100, got '950/d'"},
  };
  for (const auto& [text, message] : cases) {
    Result<Threshold> read = parseThreshold(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error.kind(), ErrorKind::usage) << text;
    EXPECT_EQ(read.error.message(), message);
  }
}

// A record of four requests at 1, 2, 3 and 10 ms, one of them failed, over a 2 s window.
LoadRecord fourRequests() {
  LoadRecord record;
  for (std::int64_t micros : {1000, 2000, 3000, 10000}) record.latency.record(micros);
  record.outcomes.byOutcome[static_cast<std::size_t>(Outcome::ok)] = 3;
  record.outcomes.byOutcome[static_cast<std::size_t>(Outcome::refused)] = 1;
  return record;
}

TEST(EvaluateThresholds, EachMetricOnTheRecord) {
  std::vector<std::string> texts = {"min<=1ms",   "med<=2.1ms",      "avg>4ms",   "avg<4.1ms",
                                    "p75<=3.1ms", "p(100)>9ms",      "max<10ms",  "count>=4",
                                    "count>4",    "error_rate<=25%", "rate>=2/s", "rate>=121/m"};
  Result<std::vector<Threshold>> thresholds = parseThresholds(texts);
  ASSERT_TRUE(thresholds.ok()) << thresholds.error.message();
  LoadRecord record = fourRequests();
  std::vector<ThresholdVerdict> verdicts = evaluateThresholds(thresholds.value, record, 2);
  ASSERT_EQ(verdicts.size(), texts.size());
  const bool held[] = {true, true, true, true, true, true, false, true, false, true, true, false};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(verdicts[i].held, held[i]) << texts[i] << ": " << measuredText(verdicts[i]);
  }
  EXPECT_EQ(measuredText(verdicts[7]), "4 requests");
  EXPECT_EQ(thresholdsJson({verdicts[2], verdicts[7]}),
            "[{\"threshold\":\"avg\\u003e4ms\",\"measured\":4.001,\"unit\":\"ms\",\"held\":true},"
            "{\"threshold\":\"count\\u003e=4\",\"measured\":4,\"unit\":\"requests\",\"held\":"
            "true}]");
}

TEST(EvaluateThresholds, NoRequestsLeaveLatenciesUnmeasurableAndCountZero) {
  Result<std::vector<Threshold>> thresholds = parseThresholds({"avg<1s", "count<1"});
  ASSERT_TRUE(thresholds.ok());
  std::vector<ThresholdVerdict> verdicts = evaluateThresholds(thresholds.value, LoadRecord(), 1);
  EXPECT_EQ(thresholdsText(verdicts),
            "threshold  avg<1s: no requests, FAILED\n"
            "threshold  count<1: 0 requests, held\n");
}

}  // namespace
}  // namespace device_login
