#include "tools/device_login/load/schedule.h"

#include <algorithm>
#include <cmath>

#include "text/value_units.h"
#include "tools/device_login/load/settings.h"

namespace device_login {
namespace {

constexpr long double kNanosPerSecond = 1e9L;

Error stageError(std::string_view stage, std::string_view what) {
  return Error(ErrorKind::usage, "--stages: \"" + std::string(stage) + "\": " + std::string(what));
}

}  // namespace

Result<std::vector<RampStage>> parseStages(std::string_view text) {
  std::vector<RampStage> stages;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view stage = text.substr(0, comma);
    std::size_t colon = stage.find(':');
    if (colon == std::string_view::npos) return stageError(stage, "not DURATION:RATE");
    // Durations and rates as every option writes them (text/value_units.h).
    Result<double> seconds = value_units::parseDuration(stage.substr(0, colon));
    if (!seconds.ok() || !std::isfinite(seconds.value) || seconds.value <= 0) {
      return stageError(stage, "the duration is not 30s, 2m or 1h");
    }
    Result<double> rate = value_units::parseRate(stage.substr(colon + 1));
    if (!rate.ok() || !std::isfinite(rate.value) || rate.value < 0) {
      return stageError(stage, "the rate is not a number of requests per second");
    }
    RampStage parsed;
    parsed.seconds = seconds.value;
    parsed.rate = rate.value;
    stages.push_back(parsed);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  bool anyRate = std::any_of(stages.begin(), stages.end(),
                             [](const RampStage& stage) { return stage.rate > 0; });
  if (!anyRate) return Error(ErrorKind::usage, "--stages: every rate is 0");
  return stages;
}

ArrivalSchedule::ArrivalSchedule(double rate) : rate_(rate) {}

ArrivalSchedule::ArrivalSchedule(const std::vector<RampStage>& stages) {
  long double start = 0;
  long double arrivals = 0;
  long double from = 0;
  for (const RampStage& stage : stages) {
    Segment segment{start, stage.seconds, arrivals, from, stage.rate};
    segments_.push_back(segment);
    start += segment.seconds;
    arrivals += (segment.from + segment.to) / 2 * segment.seconds;
    from = segment.to;
  }
  // Request i is in the ramp when i < arrivals; a rounding error of the sum does not add one.
  rampRequests_ = static_cast<std::uint64_t>(std::ceil(arrivals - 1e-9L));
}

std::int64_t ArrivalSchedule::dueNanos(std::uint64_t index) const {
  auto i = static_cast<long double>(index);
  if (segments_.empty()) return static_cast<std::int64_t>(i * kNanosPerSecond / rate_);
  // The last segment that starts at or before the index's arrival (a segment at rate 0
  // throughout shares its count with the next one, which is then the one found).
  auto after = std::upper_bound(
      segments_.begin(), segments_.end(), i,
      [](long double value, const Segment& segment) { return value < segment.arrivals; });
  const Segment& s = *std::prev(after);
  long double x = i - s.arrivals;  // arrivals into this segment
  long double into = 0;
  if (x > 0) {
    if (s.from == s.to) {
      into = x / s.from;
    } else {
      // from * t + (to - from) / (2 * seconds) * t^2 = x, in the form that loses no precision
      // when the rate barely changes.
      long double a = (s.to - s.from) / (2 * s.seconds);
      long double root = std::sqrt(std::max(0.0L, s.from * s.from + 4 * a * x));
      into = 2 * x / (s.from + root);
    }
  }
  return static_cast<std::int64_t>((s.start + std::min(into, s.seconds)) * kNanosPerSecond);
}

double ArrivalSchedule::arrivalsBy(double seconds) const {
  if (segments_.empty()) return rate_ * seconds;
  long double total = 0;
  for (const Segment& s : segments_) {
    long double t = std::clamp(static_cast<long double>(seconds) - s.start, 0.0L, s.seconds);
    total += s.from * t + (s.to - s.from) / (2 * s.seconds) * t * t;
  }
  return static_cast<double>(total);
}

double ArrivalSchedule::length() const {
  if (segments_.empty()) return 0;
  return static_cast<double>(segments_.back().start + segments_.back().seconds);
}

RunSchedule::RunSchedule(const ScheduleSettings& settings)
    : staged_(!settings.stages.empty()),
      segment_(settings.segment),
      segments_(settings.segments),
      batchWindow_(settings.batchWindow.count()),
      duration_(settings.duration.count()),
      requests_(settings.requests) {
  if (staged_) {
    arrivals_.emplace(settings.stages);
  } else if (settings.rate > 0) {
    arrivals_.emplace(settings.rate);
  }
}

RunSchedule RunSchedule::stripe(std::uint64_t segment, std::uint64_t segments) const {
  RunSchedule striped = *this;
  striped.segment_ = segment;
  striped.segments_ = segments;
  return striped;
}

bool RunSchedule::holds(std::uint64_t sequence) const {
  if (requests_ > 0) return indexOf(sequence) < requests_;
  if (staged_) return indexOf(sequence) < arrivals_->rampRequests();
  return dueNanos(sequence) < duration_;
}

double RunSchedule::rateOver(double from, double seconds) const {
  if (!arrivals_) return -1;
  if (seconds <= 0) return 0;
  return (arrivals_->arrivalsBy(from + seconds) - arrivals_->arrivalsBy(from)) /
         static_cast<double>(segments_) / seconds;
}

}  // namespace device_login
