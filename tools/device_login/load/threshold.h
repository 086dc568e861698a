// Pass-or-fail criteria of a load run, as a pipeline states them:
//   p99<250ms   p50, p90, p99, p99.9 or max of the latency, in ms or s
//   error_rate<0.1%   the share of requests whose outcome was not ok (% or a fraction)
//   rate>=950/s   requests that ended, per second of the planned window
// Comparisons: <, <=, >, >=.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/device_login/load/record.h"

namespace device_login {

struct Threshold {
  enum class Metric { latency, errorRate, rate };
  enum class Comparison { less, lessOrEqual, greater, greaterOrEqual };
  std::string text;  // as written, for reports
  Metric metric = Metric::latency;
  double percentile = 0;  // latency: 50, 90, 99, 99.9; 100 for max
  Comparison comparison = Comparison::less;
  double limit = 0;  // latency in ms, error rate as a fraction, rate per second
};

// Reads one threshold. Errors (kind usage) name what is wrong with it:
//   threshold "p98<1s": unknown metric "p98" (p50, p90, p99, p99.9, max, error_rate, rate)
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

// "1.900 ms", "0.120 %", "951.3/s", or "no requests".
std::string measuredText(const ThresholdVerdict& verdict);

// The text summary's lines, one per threshold:
//   threshold  p99<250ms: 1.900 ms, held
//   threshold  error_rate<0.1%: 2.000 %, FAILED
std::string thresholdsText(const std::vector<ThresholdVerdict>& verdicts);

// A JSON array: [{"threshold":"p99<250ms","measured":1.9,"unit":"ms","held":true},...]
std::string thresholdsJson(const std::vector<ThresholdVerdict>& verdicts);

bool allHeld(const std::vector<ThresholdVerdict>& verdicts);

}  // namespace device_login
