#include "tools/device_login_server/metrics.h"

#include <algorithm>
#include <cstdio>

namespace server {
namespace {

constexpr std::string_view kPrefix = "device_login_server_";

// A number as Prometheus reads it: integers plainly, others with enough digits.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += kPrefix;
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += kPrefix;
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out += kPrefix;
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

// Outcomes that answer a login: a token (or the fixed reply), a redirect, or a refusal of
// what the login carried.
bool isLoginOutcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::kHealthy:
    case Outcome::kNotFound:
    case Outcome::kMethod:
    case Outcome::kTooLarge:
    case Outcome::kFraming:
    case Outcome::kInternal:
    case Outcome::kUnanswered:
      return false;
    default:
      return true;
  }
}

}  // namespace

void Metrics::recordRequest(Outcome outcome, double seconds) {
  outcomes_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) {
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

  std::string out;
  header(out, "logins_total", "counter", "Login requests answered, by outcome.");
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (isLoginOutcome(outcome) && isRefusal(outcome)) refused += counts[i];
  }
  sample(out, "logins_total", "{outcome=\"ok\"}",
         std::to_string(count(Outcome::kToken) + count(Outcome::kFixedReply)));
  sample(out, "logins_total", "{outcome=\"redirected\"}",
         std::to_string(count(Outcome::kRedirect)));
  sample(out, "logins_total", "{outcome=\"refused\"}", std::to_string(refused));

  header(out, "refusals_total", "counter", "Requests refused, by reason.");
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (!isRefusal(outcome)) continue;
    sample(out, "refusals_total", "{reason=\"" + std::string(outcomeLabel(outcome)) + "\"}",
           std::to_string(counts[i]));
  }

  header(out, "request_duration_seconds", "histogram",
         "Time from a request line to its reply being queued.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += buckets_[i].load();
    sample(out, "request_duration_seconds_bucket", "{le=\"" + number(kLatencyBuckets[i]) + "\"}",
           std::to_string(cumulative));
  }
  std::uint64_t total = requests_.load();
  sample(out, "request_duration_seconds_bucket", "{le=\"+Inf\"}",
         std::to_string(std::max(total, cumulative)));
  sample(out, "request_duration_seconds_sum", "",
         number(static_cast<double>(nanosecondsSum_.load()) / 1e9));
  sample(out, "request_duration_seconds_count", "", std::to_string(std::max(total, cumulative)));

  header(out, "requests_in_flight", "gauge",
         "Requests whose request line has arrived, unanswered.");
  sample(out, "requests_in_flight", "", std::to_string(gauges.requestsInFlight));
  header(out, "open_connections", "gauge", "Client connections open.");
  sample(out, "open_connections", "", std::to_string(openConnections_.load()));
  header(out, "replay_guard_nonces", "gauge", "Nonces the replay guard remembers.");
  sample(out, "replay_guard_nonces", "", std::to_string(gauges.rememberedNonces));
  header(out, "replay_guard_capacity", "gauge", "Nonces the replay guard can remember.");
  sample(out, "replay_guard_capacity", "", std::to_string(gauges.replayCapacity));
  header(out, "build_info", "gauge", "The server's build; always 1.");
  sample(out, "build_info", "{version=\"" DLT_VERSION "\"}", "1");
  return out;
}

}  // namespace server
