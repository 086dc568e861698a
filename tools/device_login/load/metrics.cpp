#include "tools/device_login/load/metrics.h"

#include "stats/prometheus_text.h"

namespace device_login {

void LoadMetrics::add(const LoadInterval& interval) {
  const stats::Histogram& latency = interval.latency;
  const stats::HistogramLayout& layout = latency.layout();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kOutcomeCount; ++i) outcomes_[i] += interval.outcomes.byOutcome[i];
  // Latencies are microseconds; each sub-bucket counts at the value it stands for.
  for (std::size_t i = 0, used = latency.usedLength(); i < used; ++i) {
    std::uint64_t count = latency.countAt(i);
    if (count == 0) continue;
    double seconds = static_cast<double>(layout.valueAt(i)) / 1e6;
    secondsSum_ += seconds * static_cast<double>(count);
    for (std::size_t b = 0; b < stats::kLatencyBuckets.size(); ++b) {
      if (seconds <= stats::kLatencyBuckets[b]) {
        buckets_[b] += count;
        break;
      }
    }
  }
  requests_ += latency.totalCount();
}

std::string LoadMetrics::exposition() const {
  std::lock_guard lock(mutex_);
  stats::PrometheusText out("device_login_load_");
  out.family("requests_total", "counter", "Login requests that ended, by outcome.");
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    out.sample("requests_total",
               "{outcome=\"" + std::string(outcomeName(static_cast<Outcome>(i))) + "\"}",
               outcomes_[i]);
  }
  out.histogram("request_duration_seconds",
                "Time from a request's due time (open loop) or its send (closed loop) to its "
                "outcome.",
                stats::kLatencyBuckets, buckets_, requests_, secondsSum_);
  out.family("target_rate", "gauge", "Requests per second planned; 0 for a closed loop.");
  out.sample("target_rate", "", stats::prometheusNumber(rate_));
  out.family("connections", "gauge", "Connections to the server.");
  out.sample("connections", "", std::to_string(connections_));
  out.family("build_info", "gauge", "The generator's build; always 1.");
  out.sample("build_info", "{version=\"" DLT_VERSION "\"}", "1");
  return out.text();
}

}  // namespace device_login
