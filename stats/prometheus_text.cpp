#include "stats/prometheus_text.h"

#include <algorithm>
#include <cstdio>

namespace stats {

std::string prometheusNumber(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += prefix_;
  out_ += name;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += prefix_;
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::string_view labels,
                            std::string_view value) {
  out_ += prefix_;
  out_ += name;
  out_ += labels;
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::string_view labels, std::uint64_t value) {
  sample(name, labels, std::to_string(value));
}

void PrometheusText::histogram(std::string_view name, std::string_view help,
                               std::span<const double> bounds,
                               std::span<const std::uint64_t> counts, std::uint64_t count,
                               double sum) {
  family(name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    sample(bucket, "{le=\"" + prometheusNumber(bounds[i]) + "\"}", cumulative);
  }
  // Counted apart from the buckets, the total may lag them during a scrape; it never shows
  // fewer than the buckets do.
  std::uint64_t total = std::max(count, cumulative);
  sample(bucket, "{le=\"+Inf\"}", total);
  sample(std::string(name) + "_sum", "", prometheusNumber(sum));
  sample(std::string(name) + "_count", "", total);
}

}  // namespace stats
