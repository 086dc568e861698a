#include "tools/device_login/check/verdict.h"

#include <algorithm>

namespace check {

Tally tally(const std::vector<ScenarioResult>& results) {
  Tally counts;
  for (const ScenarioResult& result : results) {
    switch (result.verdict) {
      case Verdict::pass:
        ++counts.passed;
        break;
      case Verdict::fail:
        ++counts.failed;
        break;
      case Verdict::warn:
        ++counts.warnings;
        break;
      case Verdict::info:
        ++counts.informational;
        break;
      case Verdict::skip:
        ++counts.skipped;
        break;
    }
  }
  return counts;
}

std::string summaryLine(const Tally& counts) {
  std::string line = std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) +
                     " failed, " + std::to_string(counts.warnings) + " warnings";
  if (counts.skipped > 0) line += ", " + std::to_string(counts.skipped) + " skipped";
  return line;
}

bool failsCheck(Verdict verdict, bool strict) {
  return verdict == Verdict::fail || (strict && verdict == Verdict::warn);
}

int exitStatus(const std::vector<ScenarioResult>& results, bool strict) {
  bool failed = std::any_of(results.begin(), results.end(), [strict](const ScenarioResult& r) {
    return failsCheck(r.verdict, strict);
  });
  return failed ? 1 : 0;
}

}  // namespace check
