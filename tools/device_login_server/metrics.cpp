#include "tools/device_login_server/metrics.h"

#include "stats/prometheus_text.h"

namespace server {
namespace {

// Outcomes that answer a login: a token (or the fixed reply), a redirect, or a refusal of
// what the login carried.
bool isLoginOutcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::healthy:
    case Outcome::notFound:
    case Outcome::method:
    case Outcome::tooLarge:
    case Outcome::framing:
    case Outcome::malformed:
    case Outcome::internal:
    case Outcome::unanswered:
      return false;
    default:
      return true;
  }
}

}  // namespace

void Metrics::recordRequest(Outcome outcome, double seconds) {
  outcomes_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < stats::kLatencyBuckets.size(); ++i) {
    if (seconds <= stats::kLatencyBuckets[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  requests_.fetch_add(1, std::memory_order_relaxed);
  nanosecondsSum_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string Metrics::exposition(const Gauges& gauges) const {
  std::array<std::uint64_t, kOutcomeCount> counts{};
  for (std::size_t i = 0; i < kOutcomeCount; ++i) counts[i] = outcomes_[i].load();
  auto count = [&](Outcome outcome) { return counts[static_cast<std::size_t>(outcome)]; };

  stats::PrometheusText out("device_login_server_");
  out.family("logins_total", "counter", "Login requests answered, by outcome.");
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (isLoginOutcome(outcome) && isRefusal(outcome)) refused += counts[i];
  }
  out.sample("logins_total", "{outcome=\"ok\"}",
             count(Outcome::token) + count(Outcome::fixedReply));
  out.sample("logins_total", "{outcome=\"redirected\"}", count(Outcome::redirect));
  out.sample("logins_total", "{outcome=\"refused\"}", refused);

  out.family("refusals_total", "counter", "Requests refused, by reason.");
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (!isRefusal(outcome)) continue;
    out.sample("refusals_total", "{reason=\"" + std::string(outcomeLabel(outcome)) + "\"}",
               counts[i]);
  }

  std::array<std::uint64_t, stats::kLatencyBuckets.size()> buckets{};
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = buckets_[i].load();
  out.histogram("request_duration_seconds", "Time from a request line to its reply being queued.",
                stats::kLatencyBuckets, buckets, requests_.load(),
                static_cast<double>(nanosecondsSum_.load()) / 1e9);

  out.family("requests_in_flight", "gauge", "Requests whose request line has arrived, unanswered.");
  out.sample("requests_in_flight", "", std::to_string(gauges.requestsInFlight));
  out.family("open_connections", "gauge", "Client connections open.");
  out.sample("open_connections", "", std::to_string(openConnections_.load()));
  out.family("replay_guard_nonces", "gauge", "Nonces the replay guard remembers.");
  out.sample("replay_guard_nonces", "", std::uint64_t{gauges.rememberedNonces});
  out.family("replay_guard_capacity", "gauge", "Nonces the replay guard can remember.");
  out.sample("replay_guard_capacity", "", std::uint64_t{gauges.replayCapacity});
  out.family("build_info", "gauge", "The server's build; always 1.");
  out.sample("build_info", "{version=\"" DLT_VERSION "\"}", "1");
  return out.text();
}

}  // namespace server
