#include "tools/device_login/load/threshold.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "text/json_writer.h"
#include "text/quoting.h"

namespace device_login {
namespace {

struct MetricName {
  std::string_view name;
  Threshold::Metric metric;
  double percentile;
};
constexpr MetricName kMetrics[] = {
    {"p50", Threshold::Metric::latency, 50},  {"p90", Threshold::Metric::latency, 90},
    {"p99", Threshold::Metric::latency, 99},  {"p99.9", Threshold::Metric::latency, 99.9},
    {"max", Threshold::Metric::latency, 100}, {"error_rate", Threshold::Metric::errorRate, 0},
    {"rate", Threshold::Metric::rate, 0},
};

struct ComparisonName {
  std::string_view sign;
  Threshold::Comparison comparison;
};
// Two-character signs first, so that "<=" is not read as "<".
constexpr ComparisonName kComparisons[] = {
    {"<=", Threshold::Comparison::lessOrEqual},
    {">=", Threshold::Comparison::greaterOrEqual},
    {"<", Threshold::Comparison::less},
    {">", Threshold::Comparison::greater},
};

Error invalid(std::string_view text, const std::string& why) {
  return Error(ErrorKind::usage, "threshold " + quoting::quoted(text) + ": " + why);
}

// Splits `value` into its number and the unit after it.
bool readNumber(std::string_view value, double& number, std::string_view& unit) {
  const char* end = value.data() + value.size();
  auto [stop, error] = std::from_chars(value.data(), end, number);
  if (error != std::errc() || !std::isfinite(number) || number < 0) return false;
  unit = value.substr(static_cast<std::size_t>(stop - value.data()));
  return true;
}

// The limit in the metric's unit, from the number and its unit as written.
Result<double> readLimit(std::string_view text, Threshold::Metric metric, std::string_view value) {
  double number = 0;
  std::string_view unit;
  if (!readNumber(value, number, unit)) {
    return invalid(text, "the limit " + quoting::quoted(value) + " is not a number >= 0");
  }
  switch (metric) {
    case Threshold::Metric::latency:
      if (unit == "ms") return number;
      if (unit == "s") return number * 1000;
      return invalid(text, "a latency limit needs its unit, ms or s (p99<250ms)");
    case Threshold::Metric::errorRate:
      if (unit == "%") return number / 100;
      if (unit.empty() && number <= 1) return number;
      return invalid(text, "an error rate is a percentage (0.1%) or a fraction up to 1");
    case Threshold::Metric::rate:
      if (unit == "/s" || unit.empty()) return number;
      return invalid(text, "a rate is requests per second (950/s)");
  }
  return number;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

const char* unitOf(Threshold::Metric metric) {
  switch (metric) {
    case Threshold::Metric::latency:
      return "ms";
    case Threshold::Metric::errorRate:
      return "%";
    case Threshold::Metric::rate:
      return "/s";
  }
  return "";
}

bool compare(double measured, Threshold::Comparison comparison, double limit) {
  switch (comparison) {
    case Threshold::Comparison::less:
      return measured < limit;
    case Threshold::Comparison::lessOrEqual:
      return measured <= limit;
    case Threshold::Comparison::greater:
      return measured > limit;
    case Threshold::Comparison::greaterOrEqual:
      return measured >= limit;
  }
  return false;
}

}  // namespace

Result<Threshold> parseThreshold(std::string_view text) {
  Threshold threshold;
  threshold.text = std::string(text);
  std::size_t at = text.find_first_of("<>");
  if (at == std::string_view::npos) {
    return invalid(text, "no comparison (<, <=, >, >=), as in p99<250ms");
  }
  std::string_view name = text.substr(0, at);
  const MetricName* metric = nullptr;
  for (const MetricName& m : kMetrics) {
    if (m.name == name) metric = &m;
  }
  if (metric == nullptr) {
    return invalid(text, "unknown metric " + quoting::quoted(name) +
                             " (p50, p90, p99, p99.9, max, error_rate, rate)");
  }
  threshold.metric = metric->metric;
  threshold.percentile = metric->percentile;
  std::string_view rest = text.substr(at);
  for (const ComparisonName& c : kComparisons) {
    if (rest.starts_with(c.sign)) {
      threshold.comparison = c.comparison;
      rest.remove_prefix(c.sign.size());
      break;
    }
  }
  Result<double> limit = readLimit(text, threshold.metric, rest);
  if (!limit.ok()) return limit.error;
  threshold.limit = limit.value;
  return threshold;
}

Result<std::vector<Threshold>> parseThresholds(const std::vector<std::string>& texts) {
  std::vector<Threshold> thresholds;
  for (const std::string& text : texts) {
    Result<Threshold> threshold = parseThreshold(text);
    if (!threshold.ok()) return threshold.error;
    thresholds.push_back(std::move(threshold.value));
  }
  return thresholds;
}

std::vector<ThresholdVerdict> evaluateThresholds(const std::vector<Threshold>& thresholds,
                                                 const LoadRecord& record, double window) {
  std::vector<ThresholdVerdict> verdicts;
  const std::uint64_t total = record.requests();
  // The error rate is the share of failures among the requests whose outcome is known.
  const std::uint64_t classified = record.outcomes.total();
  for (const Threshold& threshold : thresholds) {
    ThresholdVerdict verdict;
    verdict.threshold = &threshold;
    switch (threshold.metric) {
      case Threshold::Metric::latency: {
        std::int64_t micros = threshold.percentile >= 100
                                  ? record.latency.max()
                                  : record.latency.valueAtPercentile(threshold.percentile);
        verdict.measured = static_cast<double>(micros) / 1000;
        verdict.measurable = total > 0;
        break;
      }
      case Threshold::Metric::errorRate:
        verdict.measured = classified > 0 ? static_cast<double>(record.outcomes.failures()) /
                                                static_cast<double>(classified)
                                          : 0;
        verdict.measurable = classified > 0;
        break;
      case Threshold::Metric::rate:
        verdict.measured = window > 0 ? static_cast<double>(total) / window : 0;
        break;
    }
    verdict.held =
        verdict.measurable && compare(verdict.measured, threshold.comparison, threshold.limit);
    verdicts.push_back(verdict);
  }
  return verdicts;
}

std::string measuredText(const ThresholdVerdict& verdict) {
  if (!verdict.measurable) {
    return verdict.threshold->metric == Threshold::Metric::errorRate ? "no outcomes"
                                                                     : "no requests";
  }
  switch (verdict.threshold->metric) {
    case Threshold::Metric::latency:
      return format("%.3f ms", verdict.measured);
    case Threshold::Metric::errorRate:
      return format("%.3f %%", verdict.measured * 100);
    case Threshold::Metric::rate:
      return format("%.1f/s", verdict.measured);
  }
  return "";
}

std::string thresholdsText(const std::vector<ThresholdVerdict>& verdicts) {
  std::string out;
  for (const ThresholdVerdict& verdict : verdicts) {
    out += "threshold  " + verdict.threshold->text + ": " + measuredText(verdict) +
           (verdict.held ? ", held\n" : ", FAILED\n");
  }
  return out;
}

std::string thresholdsJson(const std::vector<ThresholdVerdict>& verdicts) {
  std::string out = "[";
  for (const ThresholdVerdict& verdict : verdicts) {
    if (out.size() > 1) out += ',';
    out += "{\"threshold\":";
    json::appendString(out, verdict.threshold->text);
    double measured = verdict.threshold->metric == Threshold::Metric::errorRate
                          ? verdict.measured * 100
                          : verdict.measured;
    out += ",\"measured\":" + (verdict.measurable ? format("%.6g", measured) : "null");
    out += ",\"unit\":\"" + std::string(unitOf(verdict.threshold->metric)) + "\"";
    out += std::string(",\"held\":") + (verdict.held ? "true" : "false") + "}";
  }
  return out + "]";
}

bool allHeld(const std::vector<ThresholdVerdict>& verdicts) {
  return std::ranges::all_of(verdicts, [](const ThresholdVerdict& v) { return v.held; });
}

}  // namespace device_login
