// When each request of an open-loop run is due, counted from the run's start.
//
// A constant rate R puts request i at i / R. Stages ("30s:100,60s:1000,30s:0") ramp the
// rate linearly from point to point: the first stage from 0 to its rate, each next one from
// where the last ended. Request i is due when the integral of the rate reaches i, solved
// exactly within its stage, so that due times never drift however long the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace device_login {

// The rate reaches `rate` (per second) at the end of `seconds`.
struct RampStage {
  double seconds = 0;
  double rate = 0;
};

// "30s:100,60s:1000,30s:0" (durations in s, m or h; a bare number is seconds). Errors (kind
// usage) quote the stage: "--stages: \"30x:100\": the duration is not 30s, 2m or 1h".
Result<std::vector<RampStage>> parseStages(std::string_view text);

class ArrivalSchedule {
 public:
  explicit ArrivalSchedule(double rate);
  explicit ArrivalSchedule(const std::vector<RampStage>& stages);

  // Nanoseconds after the start when request `index` (from 0) is due. For stages, `index`
  // must be below rampRequests().
  std::int64_t dueNanos(std::uint64_t index) const;

  // The requests due before `seconds` after the start (the rate's integral up to then).
  double arrivalsBy(double seconds) const;

  // Stages: the requests of the whole ramp (those due before its end).
  std::uint64_t rampRequests() const { return rampRequests_; }

  // Stages: their total length in seconds; 0 for a constant rate.
  double length() const;

 private:
  struct Segment {
    long double start = 0;     // seconds after the run's start
    long double seconds = 0;   // length
    long double arrivals = 0;  // requests due before the segment's start
    long double from = 0;      // rate at its start
    long double to = 0;        // rate at its end
  };
  double rate_ = 0;
  std::vector<Segment> segments_;
  std::uint64_t rampRequests_ = 0;
};

}  // namespace device_login
