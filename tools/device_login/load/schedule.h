// When each request of an open-loop run is due, counted from the run's start.
//
// A constant rate R puts request i at i / R. Stages ("30s:100,60s:1000,30s:0") ramp the
// rate linearly from point to point: the first stage from 0 to its rate, each next one from
// where the last ended. Request i is due when the integral of the rate reaches i, solved
// exactly within its stage, so that due times never drift however long the run.
//
// RunSchedule is the whole run's schedule as one value, built once from its settings: open
// loop or not, when each of this generator's requests is due, when the schedule ends, and
// the batch window a due time falls in. The engine, the load command and merge all ask it.
#pragma once

#include <cstdint>
#include <optional>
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

// "30s:100,1m30s:1000/s,30s:0": durations and rates as text/value_units.h reads them (a
// bare number is seconds, or per second). Errors (kind usage) quote the stage:
// "--stages: \"30x:100\": the duration is not 30s, 2m or 1h".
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

struct ScheduleSettings;  // tools/device_login/load/settings.h

// Times are nanoseconds after the schedule's start; a generator's requests are numbered by
// their sequence (0, 1, 2...) among its own segment's.
class RunSchedule {
 public:
  RunSchedule() = default;  // a closed loop
  explicit RunSchedule(const ScheduleSettings& settings);

  // Open loop (a rate or stages): requests go out when due, whatever the replies do.
  bool openLoop() const { return arrivals_.has_value(); }

  // This generator's stripe of it: the requests whose index is segment modulo segments.
  RunSchedule stripe(std::uint64_t segment, std::uint64_t segments) const;

  // The index in the whole schedule (every generator's) of request `sequence`.
  std::uint64_t indexOf(std::uint64_t sequence) const { return segment_ + sequence * segments_; }

  // Open loop: when request `sequence` is due.
  std::int64_t dueNanos(std::uint64_t sequence) const {
    return arrivals_->dueNanos(indexOf(sequence));
  }

  // Open loop: whether request `sequence` is part of the run (before its end: the request
  // count, the ramp's requests, or the duration).
  bool holds(std::uint64_t sequence) const;

  // --batch-window: when the window holding `due` opens (`due` itself without windows).
  std::int64_t windowOpening(std::int64_t due) const {
    if (batchWindow_ <= 0 || due <= 0) return due;
    return due / batchWindow_ * batchWindow_;
  }

  // The last due time released at `now`: `now`, or with windows the end of the open one.
  std::int64_t releasedThrough(std::int64_t now) const {
    if (batchWindow_ <= 0 || now < 0) return now;
    return (now / batchWindow_ + 1) * batchWindow_ - 1;
  }

  // What the schedule asks of this generator over `seconds` after `from`, per second; -1
  // in a closed loop.
  double rateOver(double from, double seconds) const;

  // Stages: their total length in seconds; 0 for a constant rate or a closed loop.
  double length() const { return arrivals_ ? arrivals_->length() : 0; }

 private:
  std::optional<ArrivalSchedule> arrivals_;  // open loop only
  bool staged_ = false;
  std::uint64_t segment_ = 0;
  std::uint64_t segments_ = 1;
  std::int64_t batchWindow_ = 0;  // nanoseconds; 0: none
  std::int64_t duration_ = 0;     // nanoseconds
  std::uint64_t requests_ = 0;    // 0: as many as the duration holds
};

}  // namespace device_login
