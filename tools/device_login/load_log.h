// The interval log of a load run, and the merge of such logs.
//
// A run writes HdrHistogram's interval log (stats/interval_log.h): one untagged interval
// per second holding the latency, in microseconds, of every request whose outcome was
// known in that second, so that the common HdrHistogram tools read and merge it. After each
// interval a comment counts that second's outcomes, which only device_login reads:
//   #[Outcomes at 3.000: ok=498 refused=2 refused:401=2]
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "tools/device_login/load_engine.h"
#include "tools/device_login/load_record.h"

namespace device_login {

// The log's opening lines; `description` (one line) says what ran.
std::string loadLogHeader(double startTime, const std::string& description);

// One second of the run: its interval line and its outcome comment.
std::string loadLogInterval(const LoadInterval& interval);

// Merges the logs at `paths` (of runs on several machines, or several runs) into one record:
// all latencies, all outcome counts, the seconds aligned on the clock. The record starts at
// the earliest interval and lasts until the latest one ends. Errors name the file:
//   "run1.hlog: No such file or directory"        (kind io)
//   "run1.hlog: line 5: invalid number \"x\""     (kind decode)
//   "run1.hlog: line 5: histogram encoding cut short"
Result<LoadRecord> mergeLoadLogs(const std::vector<std::string>& paths);

}  // namespace device_login
