#include "tools/device_login/load/record.h"

#include <cstdio>

#include "text/json_writer.h"

namespace device_login {
namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Microseconds as milliseconds with three decimals.
std::string millis(std::int64_t micros) {
  return format("%.3f", static_cast<double>(micros) / 1000.0);
}

struct Percentile {
  const char* label;  // for text
  const char* key;    // for JSON
  double percentile;
};
constexpr Percentile kPercentiles[] = {
    {"p50", "p50", 50}, {"p90", "p90", 90}, {"p99", "p99", 99}, {"p99.9", "p999", 99.9}};

}  // namespace

double achievedRate(const LoadRecord& record) {
  return record.duration > 0 ? static_cast<double>(record.requests()) / record.duration : 0;
}

void setSecondLatency(LoadSecond& second, const stats::Histogram& latency) {
  second.p50 = latency.valueAtPercentile(50);
  second.p99 = latency.valueAtPercentile(99);
  second.max = latency.max();
}

void LoadRecord::add(const LoadInterval& interval) {
  latency.add(interval.latency);
  outcomes.add(interval.outcomes);
  if (firstError.empty()) firstError = interval.firstError;
  if (firstRefusal.empty()) firstRefusal = interval.firstRefusal;
  LoadSecond second;
  second.offset = static_cast<double>(interval.index);
  second.length = interval.length;
  second.requests = interval.outcomes.total();
  second.failures = interval.outcomes.failures();
  setSecondLatency(second, interval.latency);
  seconds.push_back(second);
}

namespace {

// "outcomes   ok 4990, refused 10 (code 401: 10)\n"
std::string outcomesLine(const LoadRecord& record) {
  std::string out;
  out += "outcomes   ok " + std::to_string(record.outcomes[Outcome::ok]);
  for (std::size_t i = 1; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (record.outcomes[outcome] == 0) continue;
    out +=
        ", " + std::string(outcomeName(outcome)) + " " + std::to_string(record.outcomes[outcome]);
    std::string detail;
    if (outcome == Outcome::refused) {
      for (const auto& [code, count] : record.outcomes.refusedByCode)
        detail += (detail.empty() ? "" : ", ") + std::string("code ") + std::to_string(code) +
                  ": " + std::to_string(count);
    } else if (outcome == Outcome::httpError) {
      for (const auto& [status, count] : record.outcomes.httpErrorByStatus)
        detail += (detail.empty() ? "" : ", ") + std::string("status ") + std::to_string(status) +
                  ": " + std::to_string(count);
    }
    if (!detail.empty()) out += " (" + detail + ")";
  }
  if (record.unclassified > 0) out += ", unclassified " + std::to_string(record.unclassified);
  out += "\n";
  return out;
}

}  // namespace

std::string summaryText(const LoadRecord& record) {
  std::string out = "requests   " + std::to_string(record.requests()) + " in " +
                    format("%.3f", record.duration) + " s, " +
                    format("%.1f", achievedRate(record)) + " per second\n";
  if (!record.protocol.empty()) out += "protocol   " + record.protocol + "\n";
  if (record.batchWindow > 0) {
    out += "batches    requests due within each " + format("%g", record.batchWindow) +
           " s went together\n";
  }
  out += "latency    min " + millis(record.latency.min()) + " ms";
  for (const Percentile& p : kPercentiles) {
    out += std::string(", ") + p.label + " " +
           millis(record.latency.valueAtPercentile(p.percentile)) + " ms";
  }
  out += ", max " + millis(record.latency.max()) + " ms\n";
  out += outcomesLine(record);
  if (!record.firstError.empty()) out += "first error  " + record.firstError + "\n";
  return out;
}

std::string summaryJson(const LoadRecord& record) {
  std::string out = "{\"requests\":" + std::to_string(record.requests());
  if (record.unclassified > 0) out += ",\"unclassified\":" + std::to_string(record.unclassified);
  out += ",\"duration_s\":" + format("%.3f", record.duration);
  out += ",\"rate\":" + format("%.1f", achievedRate(record));
  out += ",\"latency_ms\":{\"min\":" + millis(record.latency.min());
  for (const Percentile& p : kPercentiles) {
    out +=
        std::string(",\"") + p.key + "\":" + millis(record.latency.valueAtPercentile(p.percentile));
  }
  out += ",\"max\":" + millis(record.latency.max()) + "}";
  out += ",\"outcomes\":{";
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (i > 0) out += ',';
    json::appendString(out, outcomeName(outcome));
    out += ':' + std::to_string(record.outcomes[outcome]);
  }
  out += "},\"refused_by_code\":{";
  bool first = true;
  for (const auto& [code, count] : record.outcomes.refusedByCode) {
    if (!first) out += ',';
    first = false;
    out += '"' + std::to_string(code) + "\":" + std::to_string(count);
  }
  out += "},\"http_error_by_status\":{";
  first = true;
  for (const auto& [status, count] : record.outcomes.httpErrorByStatus) {
    if (!first) out += ',';
    first = false;
    out += '"' + std::to_string(status) + "\":" + std::to_string(count);
  }
  out += "}";
  if (!record.protocol.empty()) {
    out += ",\"protocol\":";
    json::appendString(out, record.protocol);
  }
  if (record.batchWindow > 0) out += ",\"batch_window_s\":" + format("%g", record.batchWindow);
  out += "}\n";
  return out;
}

std::string progressLine(const LoadRecord& record, const LoadSecond& last) {
  double rate = last.length > 0 ? static_cast<double>(last.requests) / last.length : 0;
  return format("%4.0f s", last.offset + last.length) + "  requests " +
         std::to_string(record.requests()) + "  rate " + format("%.0f", rate) + "/s  p50 " +
         format("%.2f", static_cast<double>(record.latency.valueAtPercentile(50)) / 1000) +
         " ms  p99 " +
         format("%.2f", static_cast<double>(record.latency.valueAtPercentile(99)) / 1000) +
         " ms  errors " + std::to_string(record.outcomes.failures());
}

}  // namespace device_login
