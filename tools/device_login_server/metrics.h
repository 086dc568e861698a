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

#include "tools/device_login_server/replies.h"

namespace server {

// The histogram's upper bounds in seconds (Prometheus's default buckets and finer ones below,
// where a loopback login lies).
inline constexpr std::array<double, 16> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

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
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> nanosecondsSum_{0};
  std::atomic<std::int64_t> openConnections_{0};
};

}  // namespace server
