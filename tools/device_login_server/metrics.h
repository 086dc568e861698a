// The server's metrics, counted as requests end and written in the Prometheus text
// exposition format (version 0.0.4): logins by outcome, refusals by reason, a latency
// histogram, requests in flight, open connections, the replay guard's occupancy and the
// build. Counting is lock-free, so that it costs a busy server next to nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stats/prometheus_text.h"
#include "tools/device_login_server/replies.h"

namespace server {

// What the metrics read at the time of a scrape.
struct Gauges {
  std::int64_t requestsInFlight = 0;
  std::size_t rememberedNonces = 0;
  std::size_t replayCapacity = 0;
};

class Metrics {
 public:
  void recordRequest(Outcome outcome, double seconds);
  void connectionOpened() { ++openConnections_; }
  void connectionClosed() { --openConnections_; }

  // The exposition, with `gauges` and this build's version in the build-info gauge.
  std::string exposition(const Gauges& gauges) const;

 private:
  std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes_{};
  std::array<std::atomic<std::uint64_t>, stats::kLatencyBuckets.size()>
      buckets_{};  // not cumulative
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> nanosecondsSum_{0};
  std::atomic<std::int64_t> openConnections_{0};
};

}  // namespace server
