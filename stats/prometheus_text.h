// Writing the Prometheus text exposition format (version 0.0.4): metric families, their
// samples and histograms, every name under one prefix.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace stats {

// The upper bounds in seconds of every latency histogram this system exposes: 1, 2.5 and 5
// times each power of ten from 10 µs to 10 s, fine enough for a server that answers a
// loopback login in tens of microseconds and wide enough for a timeout. The stand-in
// server's and the load run's use the same, so that both sides of a run line up on one
// dashboard.
inline constexpr std::array<double, 19> kLatencyBuckets = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,     0.1,     0.25,   0.5,     1,      2.5,   5,      10};

class PrometheusText {
 public:
  // Every metric name written is `prefix` followed by the name given.
  explicit PrometheusText(std::string_view prefix) : prefix_(prefix) {}

  // The HELP and TYPE lines that open a family.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample; `labels` is empty or "{name=\"value\",...}".
  void sample(std::string_view name, std::string_view labels, std::string_view value);
  void sample(std::string_view name, std::string_view labels, std::uint64_t value);
  // A whole histogram family: `counts[i]` requests fell in bucket i (at most `bounds[i]`,
  // above the one before; not cumulative), `count` in all, summing to `sum`.
  void histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, std::uint64_t count, double sum);

  const std::string& text() const { return out_; }

 private:
  std::string prefix_;
  std::string out_;
};

// A number as Prometheus reads it: integers plainly, others with ten significant digits.
std::string prometheusNumber(double value);

}  // namespace stats
