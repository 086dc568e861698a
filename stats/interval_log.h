// HdrHistogram's interval log: a text file of histograms, one line per time interval, that
// the common HdrHistogram tools read, merge and plot.
//
//   #[Histogram log format version 1.3]
//   #[StartTime: 1765791919.474 (seconds since epoch), Tue Dec 15 09:45:19 UTC 2026]
//   #[BaseTime: 1765791919.474 (seconds since epoch)]
//   "StartTimestamp","Interval_Length","Interval_Max","Interval_Compressed_Histogram"
//   0.000,1.000,2.769,HISTFAAAAEV42pVSMQ...
//   Tag=ok,0.000,1.000,2.769,HISTFAAAAEV42pVSMQ...
//
// Each interval line holds the interval's start (seconds after the base time), its length
// in seconds, its largest value divided by a unit ratio (informational) and the base64 of
// the histogram's compressed encoding (stats/histogram_encoding.h), optionally behind a
// "Tag=<name>," prefix. Other lines starting with "#" are comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "stats/histogram.h"

namespace stats {

// The lines that open a log: format version, start time (with a readable UTC date), base
// time (equal to the start time: interval starts are relative to it) and the column legend.
std::string intervalLogHeader(double startTimeSeconds);

// One interval line. `start` is in seconds after the base time; the maximum column is the
// histogram's largest value divided by `maxUnitRatio`. A non-empty `tag` must not hold ",",
// " " or line breaks.
std::string intervalLogLine(double start, double length, const Histogram& histogram,
                            double maxUnitRatio, std::string_view tag = {});

struct LogInterval {
  std::string tag;        // empty for an untagged interval
  double start = 0;       // seconds since the epoch, when the log gives a start or base time
  double length = 0;      // seconds
  std::string histogram;  // the compressed encoding, for addEncoded()
};

struct IntervalLog {
  double startTime = 0;  // from "#[StartTime: ...]"; 0 when absent
  std::vector<LogInterval> intervals;
  std::vector<std::string> comments;  // other "#" lines, without the "#"
};

// Reads a log. Interval starts become absolute as the common readers make them: relative to
// "#[BaseTime: ...]" when given, else relative to the start time when the first interval
// starts more than a year before it, else taken as absolute. Histograms are base64-decoded
// but not decompressed. Errors (ErrorKind::decode) name the line: "line 5: <what>", with
// <what> one of "expected 4 comma-separated fields", "invalid number \"x\"", "invalid
// StartTime", "invalid BaseTime", or the base64 decoder's text.
Result<IntervalLog> readIntervalLog(std::string_view text);

}  // namespace stats
