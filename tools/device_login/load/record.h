// What a load run measured, as load and merge both report it: the latency histogram of
// every request, the count of each outcome and the course of the run second by second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats/histogram.h"
#include "tools/device_login/load/engine.h"
#include "tools/device_login/load/outcome.h"

namespace device_login {

struct LoadSecond {
  double offset = 0;  // seconds after the run's start
  double length = 1;  // seconds
  std::uint64_t requests = 0;
  std::uint64_t failures = 0;  // requests whose outcome was not ok
  // The latency (microseconds) of the requests that ended in this second: median, 99th
  // percentile and maximum; 0 when none did.
  std::int64_t p50 = 0;
  std::int64_t p99 = 0;
  std::int64_t max = 0;
  // Requests per second the schedule asked for in this second; -1 in a closed loop.
  double target = -1;
};

// The latency figures of `second` from the histogram of the requests that ended in it.
void setSecondLatency(LoadSecond& second, const stats::Histogram& latency);

struct LoadRecord {
  double startTime = 0;                       // Unix seconds
  double duration = 0;                        // seconds
  stats::Histogram latency{latencyLayout()};  // microseconds
  OutcomeCounts outcomes;
  // Requests whose latency is known but not their outcome: merged from logs that do not
  // count outcomes (another tool's).
  std::uint64_t unclassified = 0;
  std::vector<LoadSecond> seconds;
  std::string firstError;    // the first transport failure, when there was one
  std::string firstRefusal;  // the first refusal's message, when there was one
  // "HTTP/2" or "HTTP/1.1"; empty when not known (a merge of logs that do not agree on it)
  std::string protocol;
  double batchWindow = 0;  // seconds of --batch-window; 0 without (or not known: a merge)

  // Adds one second of a run.
  void add(const LoadInterval& interval);
  // Every request that ended: those of each outcome and the unclassified ones.
  std::uint64_t requests() const { return outcomes.total() + unclassified; }
};

// The summary as text, one figure group a line:
//   requests   5000 in 10.002 s, 499.9 per second
//   protocol   HTTP/2            (when known)
//   batches    requests due within each 0.01 s went together   (with --batch-window)
//   latency    min 0.210 ms, p50 0.512 ms, p90 0.800 ms, p99 1.900 ms, p99.9 3.100 ms, max 5.300 ms
//   outcomes   ok 4990, refused 10 (code 401: 10)
// ("outcomes   ok 0, unclassified 250" for latencies merged from logs without outcomes)
//   first error  connect 127.0.0.1:8080: connection refused
std::string summaryText(const LoadRecord& record);

// The summary as one JSON object (and a line feed):
//   {"requests":5000,"duration_s":10.002,"rate":499.9,"latency_ms":{"min":0.21,"p50":...,
//    "p90":...,"p99":...,"p999":...,"max":...},"outcomes":{"ok":4990,"refused":10,...},
//    "refused_by_code":{"401":10},"http_error_by_status":{},"protocol":"HTTP/2"}
// ("protocol" only when known; "batch_window_s":0.01 after it with --batch-window).
// Every outcome class appears in "outcomes", with 0 when it did not occur; "unclassified"
// follows "requests" when there are such requests.
std::string summaryJson(const LoadRecord& record);

// Requests that ended per second of the run's duration; 0 for a run of no length.
double achievedRate(const LoadRecord& record);

// One progress line, without a line feed:
//   "   3 s  requests 1500  rate 500/s  p50 0.41 ms  p99 1.20 ms  errors 0"
std::string progressLine(const LoadRecord& record, const LoadSecond& last);

}  // namespace device_login
