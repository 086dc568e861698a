// The interval log of a load run, and the merge of such logs.
//
// A run writes HdrHistogram's interval log (stats/interval_log.h): one untagged interval
// per second holding the latency, in microseconds, of every request whose outcome was
// known in that second, so that the common HdrHistogram tools read and merge it. After each
// interval a comment counts that second's outcomes, which only device_login reads:
//   #[Outcomes at 3.000: ok=498 refused=2 refused:401=2]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/device_login/load/engine.h"
#include "tools/device_login/load/record.h"
#include "tools/device_login/load/run.h"

namespace device_login {

// The log's opening lines; `description` (one line) says what ran, `run` what run it is part of.
std::string loadLogHeader(double startTime, const std::string& description, const RunHeader& run);

// One second of the run: its interval line and its outcome comment.
std::string loadLogInterval(const LoadInterval& interval);

// One log of a merge, as the merge's table of inputs shows it.
struct MergeInput {
  std::string path;
  std::optional<RunHeader> run;  // none in another tool's log
  std::string description;       // what ran ("url=... rate=100 ..."), when the log says
  std::uint64_t requests = 0;    // latencies in the log
  std::uint64_t ok = 0;
  double p99 = 0;  // microseconds
};

struct MergedRun {
  LoadRecord record;
  std::vector<MergeInput> inputs;
  std::string missing;  // the segments missing ("2/3"), when partial ones were allowed
};

// Merges the logs at `paths`, the generators of one run, into one record: all latencies, all
// outcome counts, the seconds aligned on the clock. The record spans the planned window
// (from the earliest planned start to the latest planned end) when the logs say it, else from
// the earliest interval to the end of the latest. Logs without a run id (another tool's)
// merge by their latencies; those without outcome lines count their latencies as
// unclassified requests. Errors name the files (kind decode unless said):
//   "run1.hlog: No such file or directory"        (kind io)
//   "run1.hlog: no intervals: the log is empty or holds only its header"
//   "run1.hlog: 5 intervals but 4 outcome lines: the log was cut short or altered"
//   "run1.hlog: the interval at 3.000 s holds 50 latencies but its outcome line counts
//    4900000: the log was cut short or altered"
//   "run1.hlog: line 5: invalid number \"x\""
//   "a.hlog and b.hlog are the same file"
//   "a.hlog and b.hlog are different runs (X, Y)"
//   "a.hlog and b.hlog are both segment 1/3"
//   "a.hlog (segment 0/3) and b.hlog (segment 1/2) split the run differently"
//   "segments missing: 2/3 (given a.hlog, b.hlog); --allow-partial merges them anyway"
Result<MergedRun> mergeLoadLogs(const std::vector<std::string>& paths, bool allowPartial);

}  // namespace device_login
