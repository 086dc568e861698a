// The load run's live counters for a Prometheus scraper (load --metrics-listen): requests by
// outcome, a latency histogram in Prometheus buckets, the target rate and the connections.
// They grow by whole seconds of the run, as each second's results come in; a scrape may come
// from another thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "stats/prometheus_text.h"
#include "tools/device_login/load/engine.h"
#include "tools/device_login/load/outcome.h"

namespace device_login {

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
  std::array<std::uint64_t, stats::kLatencyBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t requests_ = 0;
  double secondsSum_ = 0;
};

}  // namespace device_login
