// The report of a load run (or of several generators' logs merged) as one self-contained
// HTML page: what ran (date and time, tool, URL, schedule, target and achieved rate), the
// thresholds' verdicts, the summary, the latency over time (median, 99th percentile and
// maximum of each second, on a logarithmic axis, so that a stall shows as a peak), the
// latency by percentile (the percentile axis logarithmic: 90 %, 99 %, 99.9 %, ... equally
// spaced), requests per second against the schedule's target, the count of each outcome and,
// for a merge, its inputs. The plots are inline SVG drawn here, each with a legend for every
// colour it uses, scaled to the window's width; the page loads nothing, runs no script and
// needs no network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/device_login/load/record.h"
#include "tools/device_login/load/threshold.h"

namespace device_login {

// One log of a merged page's inputs.
struct PageInput {
  std::string file;
  std::string host;     // empty when the log does not say (another tool's log)
  std::string segment;  // "1/3", or empty
  std::uint64_t requests = 0;
  std::uint64_t ok = 0;
  double p99 = 0;         // milliseconds
  std::string firstSend;  // "+0.4 ms", "+61.0 ms (61.0 ms late)", or empty
};

// What the page says of the run beside its record.
struct PageRun {
  std::string command;            // "load" or "merge"
  std::string tool;               // the program that made the page: "device_login 0.9.0"
  std::string url;                // the login URL, without a password; may be empty
  std::string description;        // the schedule and options in one line
  std::string runId;              // may be empty
  double targetRate = -1;         // requests per second the schedule asked for; -1: closed loop
  std::string note;               // "interrupted after 2.5 s", "partial: ...", or empty
  std::vector<PageInput> inputs;  // merge: every log merged
};

std::string loadPage(const LoadRecord& record, const PageRun& run,
                     const std::vector<ThresholdVerdict>& verdicts);

// `unixSeconds` as RFC 3339 in UTC to the millisecond: "2026-12-17T21:06:40.123Z".
std::string rfc3339(double unixSeconds);

}  // namespace device_login
