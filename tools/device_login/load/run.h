// What makes several generators' logs one run: its id, each generator's segment of the
// schedule, the planned start and length, and where and with what each log was made. The
// interval log carries them as comments after its start time, which the common HdrHistogram
// tools skip:
//   #[Run id: 20261215T224000Z-5d41402a]
//   #[Segment: 0/3]
//   #[Planned start: 1765838400.000000]
//   #[Planned duration: 120.000 s]
//   #[Host: gen-0]
//   #[Tool: device_login 0.9.0]
// and, once the generator's first request went out, seconds after the planned start:
//   #[First send: due 0.000000, sent 0.000412]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace device_login {

struct RunHeader {
  std::string runId;
  std::uint64_t segment = 0;
  std::uint64_t segments = 1;
  double plannedStart = 0;     // Unix seconds
  double plannedDuration = 0;  // seconds; 0 when the run had a request count instead
  std::string host;
  std::string tool;
  // Seconds after the planned start; -1 when the log does not say.
  double firstDue = -1;
  double firstSent = -1;
};

std::string runHeaderComments(const RunHeader& header);
std::string firstSendComment(double due, double sent);

// The header in a log's comments (without their "#"); nothing when the log has no run id
// (another tool's log, or an older one).
std::optional<RunHeader> readRunHeader(const std::vector<std::string>& comments);

// The default run id: the planned start (UTC, to the second) and a digest of the start to
// the nanosecond, the schedule and the URL, the same on every generator of a run:
// "20261215T224000Z-5d41402a".
std::string defaultRunId(std::int64_t startAtNanos, std::string_view schedule,
                         std::string_view url);

// --run-id: 1 to 64 letters, digits, '.', '_' or '-'. Errors: kind usage.
Error checkRunId(std::string_view id);

// --segment "K/N" (K from 0 to N-1) or "auto/N" with K from `completionIndex` (the
// JOB_COMPLETION_INDEX of a Kubernetes Indexed Job; null when unset). Errors: kind usage.
Error parseSegment(std::string_view text, const char* completionIndex, std::uint64_t& segment,
                   std::uint64_t& segments);

// --start-at: RFC 3339 ("2026-12-15T22:40:00Z", "2026-12-15T23:40:00.5+01:00") or Unix
// seconds ("1765838400", "1765838400.25"), as Unix nanoseconds. Errors: kind usage.
Result<std::int64_t> parseStartAt(std::string_view text);

}  // namespace device_login
