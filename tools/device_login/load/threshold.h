// Pass-or-fail criteria of a load run, as a pipeline states them: a metric, a comparison
// (<, <=, >, >=) and a limit, with blanks anywhere ('p99 < 250ms'):
//   p99<250ms   the latency: any percentile pN or p(N) (p95, p99.9, p(99)), avg, med, min
//               or max, against a duration (250ms, 1s, 500us; text/value_units.h)
//   count>=1000   requests that ended, a whole number
//   error_rate<0.1%   the share of requests whose outcome was not ok (% or a fraction)
//   rate>=950/s   requests that ended, per second of the planned window (950/s, 57000/m, or
//                 a bare number per second)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/device_login/load/record.h"

namespace device_login {

struct Threshold {
  enum class Metric { latency, meanLatency, count, errorRate, rate };
  enum class Comparison { less, lessOrEqual, greater, greaterOrEqual };
  std::string text;  // as written without its blanks, for reports
  Metric metric = Metric::latency;
  double percentile = 0;  // latency: above 0 to 100 (100 for max, 50 for med); 0 for min
  Comparison comparison = Comparison::less;
  double limit = 0;  // latency in ms, count in requests, error rate as a fraction, rate per
                     // second
};

// Reads one threshold. Errors (kind usage) quote it as written and name what is wrong:
//   threshold "q98<1s": unknown metric "q98" (p50, p99.9 or any pN or p(N), avg, med, min,
//   max, count, error_rate, rate)
Result<Threshold> parseThreshold(std::string_view text);
// Every one of `texts`; the first that does not read is the error.
Result<std::vector<Threshold>> parseThresholds(const std::vector<std::string>& texts);

struct ThresholdVerdict {
  const Threshold* threshold = nullptr;
  double measured = 0;     // in the threshold's unit
  bool measurable = true;  // false when no request ended (no latency, no error rate)
  bool held = false;
};

// Each threshold against the record; `window` is the planned window in seconds (for rate).
std::vector<ThresholdVerdict> evaluateThresholds(const std::vector<Threshold>& thresholds,
                                                 const LoadRecord& record, double window);

// "1.900 ms", "5000 requests", "0.120 %", "951.3/s", or "no requests".
std::string measuredText(const ThresholdVerdict& verdict);

// The text summary's lines, one per threshold:
//   threshold  p99<250ms: 1.900 ms, held
//   threshold  error_rate<0.1%: 2.000 %, FAILED
std::string thresholdsText(const std::vector<ThresholdVerdict>& verdicts);

// A JSON array: [{"threshold":"p99<250ms","measured":1.9,"unit":"ms","held":true},...]; the
// unit is "ms", "requests", "%" or "/s".
std::string thresholdsJson(const std::vector<ThresholdVerdict>& verdicts);

bool allHeld(const std::vector<ThresholdVerdict>& verdicts);

}  // namespace device_login
