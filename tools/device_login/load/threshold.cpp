#include "tools/device_login/load/threshold.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "text/json_writer.h"
#include "text/number_text.h"
#include "text/quoting.h"
#include "text/value_units.h"

namespace device_login {
namespace {

struct MetricName {
  std::string_view name;
  Threshold::Metric metric;
  double percentile;
};
// The metrics named by a word; a percentile is "p" and its number (percentileNamed).
constexpr MetricName kMetrics[] = {
    {"avg", Threshold::Metric::meanLatency, 0}, {"med", Threshold::Metric::latency, 50},
    {"min", Threshold::Metric::latency, 0},     {"max", Threshold::Metric::latency, 100},
    {"count", Threshold::Metric::count, 0},     {"error_rate", Threshold::Metric::errorRate, 0},
    {"rate", Threshold::Metric::rate, 0},
};
constexpr const char* kKnownMetrics =
    " (p50, p99.9 or any pN or p(N), avg, med, min, max, count, error_rate, rate)";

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

// `text` without its spaces and tabs.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// The percentile of "p95", "p99.9" or "p(99)"; -1 when `name` is not one of those forms.
double percentileNamed(std::string_view name) {
  if (!name.starts_with('p')) return -1;
  name.remove_prefix(1);
  if (name.starts_with('(') && name.ends_with(')') && name.size() > 2) {
    name = name.substr(1, name.size() - 2);
  }
  double percentile = 0;
  if (name.empty() || name.front() < '0' || name.front() > '9' ||
      !number_text::readWhole(name, percentile)) {
    return -1;
  }
  return percentile;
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
    case Threshold::Metric::meanLatency: {
      if (unit.empty()) return invalid(text, "a latency limit needs its unit, ms or s (p99<250ms)");
      Result<double> seconds = value_units::parseDuration(value);
      if (!seconds.ok()) return invalid(text, seconds.error.message());
      return seconds.value * 1000;
    }
    case Threshold::Metric::count: {
      std::uint64_t count = 0;
      if (!number_text::readWhole(value, count)) {
        return invalid(text, "a count is a whole number of requests (count>=1000)");
      }
      return static_cast<double>(count);
    }
    case Threshold::Metric::errorRate:
      if (unit == "%") return number / 100;
      if (unit.empty() && number <= 1) return number;
      return invalid(text, "an error rate is a percentage (0.1%) or a fraction up to 1");
    case Threshold::Metric::rate: {
      Result<double> perSecond = value_units::parseRate(value);
      if (!perSecond.ok()) return invalid(text, perSecond.error.message());
      return perSecond.value;
    }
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
    case Threshold::Metric::meanLatency:
      return "ms";
    case Threshold::Metric::count:
      return "requests";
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
  // Blanks mean nothing in a threshold; reports show it without them.
  threshold.text = withoutBlanks(text);
  std::string_view compact = threshold.text;
  std::size_t at = compact.find_first_of("<>");
  if (at == std::string_view::npos) {
    return invalid(text, "no comparison (<, <=, >, >=), as in p99<250ms");
  }
  std::string_view name = compact.substr(0, at);
  const MetricName* metric = nullptr;
  for (const MetricName& m : kMetrics) {
    if (m.name == name) metric = &m;
  }
  if (metric != nullptr) {
    threshold.metric = metric->metric;
    threshold.percentile = metric->percentile;
  } else {
    double percentile = percentileNamed(name);
    if (percentile < 0) {
      return invalid(text, "unknown metric " + quoting::quoted(name) + kKnownMetrics);
    }
    if (!(percentile > 0 && percentile <= 100)) {
      return invalid(text, "a percentile is above 0 and at most 100, as in p99.9");
    }
    threshold.metric = Threshold::Metric::latency;
    threshold.percentile = percentile;
  }
  std::string_view rest = compact.substr(at);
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
        std::int64_t micros = threshold.percentile >= 100 ? record.latency.max()
                              : threshold.percentile <= 0
                                  ? record.latency.min()
                                  : record.latency.valueAtPercentile(threshold.percentile);
        verdict.measured = static_cast<double>(micros) / 1000;
        verdict.measurable = total > 0;
        break;
      }
      case Threshold::Metric::meanLatency:
        verdict.measured = record.latency.mean() / 1000;
        verdict.measurable = total > 0;
        break;
      case Threshold::Metric::count:
        verdict.measured = static_cast<double>(total);
        break;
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
    case Threshold::Metric::meanLatency:
      return format("%.3f ms", verdict.measured);
    case Threshold::Metric::count:
      return format("%.0f requests", verdict.measured);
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
    const char* pattern = verdict.threshold->metric == Threshold::Metric::count ? "%.0f" : "%.6g";
    out += ",\"measured\":" + (verdict.measurable ? format(pattern, measured) : "null");
    out += ",\"unit\":\"" + std::string(unitOf(verdict.threshold->metric)) + "\"";
    out += std::string(",\"held\":") + (verdict.held ? "true" : "false") + "}";
  }
  return out + "]";
}

bool allHeld(const std::vector<ThresholdVerdict>& verdicts) {
  return std::ranges::all_of(verdicts, [](const ThresholdVerdict& v) { return v.held; });
}

}  // namespace device_login
