// One absolute deadline for a whole operation, counted from construction on the steady
// clock, and the text that reports it exceeded.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Zero or less, or above a century: no deadline (which keeps the clock arithmetic in
  // range).
  explicit Deadline(std::chrono::milliseconds limit) : Deadline(limit, limit) {}

  // A deadline `limit` from now that is what is left of a longer one, `shown`: the text
  // names `shown`, the limit that was set.
  Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds shown)
      : limit_(shown),
        unlimited_(limit.count() <= 0 || limit > std::chrono::hours(24 * 365 * 100)),
        at_(unlimited_ ? Clock::time_point() : Clock::now() + limit) {}

  bool unlimited() const { return unlimited_; }

  // The limit the text names.
  std::chrono::milliseconds limit() const { return limit_; }

  // The instant itself; meaningless when unlimited().
  Clock::time_point at() const { return at_; }

  bool passed() const { return !unlimited_ && Clock::now() >= at_; }

  // Milliseconds for poll(2), rounded up so that a wake-up never comes early; -1 for none.
  int pollTimeout() const {
    if (unlimited_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  // "deadline exceeded (10s) while <stage>", or "(750ms)" for a limit of no whole seconds.
  std::string exceeded(std::string_view stage) const {
    long long ms = limit_.count();
    std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return "deadline exceeded (" + limit + ") while " + std::string(stage);
  }

 private:
  std::chrono::milliseconds limit_;
  bool unlimited_;
  Clock::time_point at_;
};
