// The load run's live counters for a Prometheus scraper (load --metrics-listen): requests by
// outcome, a latency histogram in Prometheus buckets, the target rate and the connections.
// They grow by whole seconds of the run, as each second's results come in; a scrape may come
// from another thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/device_login/load/engine.h"
#include "tools/device_login/load/outcome.h"

namespace device_login {

// The histogram's upper bounds in seconds: the server's, so that both sides of a run line up
// on one dashboard.
inline constexpr std::array<double, 16> kLoadLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

class LoadMetrics {
 public:
  // `rate`: requests per second planned (0 for a closed loop); `connections` to the server.
  LoadMetrics(double rate, int connections) : rate_(rate), connections_(connections) {}

  // Counts one second of the run.
  void add(const LoadInterval& interval);

  // The exposition of everything counted so far.
  std::string exposition() const;

 private:
  mutable std::mutex mutex_;
  double rate_;
  int connections_;
  std::array<std::uint64_t, kOutcomeCount> outcomes_{};
  std::array<std::uint64_t, kLoadLatencyBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t requests_ = 0;
  double secondsSum_ = 0;
};

}  // namespace device_login
