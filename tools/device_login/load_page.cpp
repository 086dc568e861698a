#include "tools/device_login/load_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace device_login {
namespace {

constexpr double kWidth = 820;
constexpr double kHeight = 360;
constexpr double kLeft = 70;
constexpr double kRight = 20;
constexpr double kTop = 20;
constexpr double kBottom = 50;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;

std::string number(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A round upper bound for an axis: 1, 2 or 5 times a power of ten, at least `value`.
double niceCeiling(double value) {
  if (value <= 0) return 1;
  double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (step * power >= value * 0.999999) return step * power;
  }
  return 10 * power;
}

std::string text(double x, double y, const std::string& content, const char* anchor = "middle") {
  return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" + anchor +
         "\">" + escaped(content) + "</text>";
}

std::string line(double x1, double y1, double x2, double y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + number(x1, 1) + "\" y1=\"" +
         number(y1, 1) + "\" x2=\"" + number(x2, 1) + "\" y2=\"" + number(y2, 1) + "\"/>";
}

// The y axis: gridlines and labels at fifths of `top`.
std::string yAxis(double top, const std::string& unit) {
  std::string out;
  for (int i = 0; i <= 5; ++i) {
    double value = top * i / 5;
    double y = kTop + kPlotHeight - kPlotHeight * i / 5;
    out += line(kLeft, y, kLeft + kPlotWidth, y, "grid");
    out += text(kLeft - 6, y + 4, number(value, top >= 10 ? 0 : 2), "end");
  }
  out += "<text x=\"16\" y=\"" + number(kTop + kPlotHeight / 2, 1) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
         number(kTop + kPlotHeight / 2, 1) + ")\">" + escaped(unit) + "</text>";
  return out;
}

std::string latencyPlot(const stats::Histogram& latency) {
  // Percentiles at five steps per halving of the remaining fraction, as far as the count
  // resolves them, then the maximum.
  struct Point {
    double x;   // log10(1 / (1 - p))
    double ms;  // latency
  };
  std::vector<Point> points;
  double total = static_cast<double>(latency.totalCount());
  double xEnd = 1;
  if (total > 0) {
    for (int k = 0;; ++k) {
      double remaining = std::pow(0.5, k / 5.0);
      double p = 100 * (1 - remaining);
      double x = std::log10(1 / remaining);
      if (remaining * total < 1) break;
      points.push_back({x, static_cast<double>(latency.valueAtPercentile(p)) / 1000});
    }
    double lastX = points.empty() ? 0 : points.back().x;
    points.push_back({lastX + std::log10(2) / 5, static_cast<double>(latency.max()) / 1000});
    xEnd = std::max(1.0, std::ceil(points.back().x));
  }
  double yTop = niceCeiling(points.empty() ? 1 : points.back().ms * 1.05);
  std::string out =
      "<svg id=\"latency-by-percentile\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      number(kWidth, 0) + "\" height=\"" + number(kHeight, 0) + "\" viewBox=\"0 0 " +
      number(kWidth, 0) + " " + number(kHeight, 0) + "\">";
  out += "<title>Latency by percentile</title>";
  out += yAxis(yTop, "latency (ms)");
  const char* labels[] = {"0%",     "90%",     "99%",      "99.9%",
                          "99.99%", "99.999%", "99.9999%", "99.99999%"};
  for (int i = 0; i <= static_cast<int>(xEnd) && i < 8; ++i) {
    double x = kLeft + kPlotWidth * i / xEnd;
    out += line(x, kTop, x, kTop + kPlotHeight, "grid");
    out += text(x, kTop + kPlotHeight + 18, labels[i]);
  }
  out += text(kLeft + kPlotWidth / 2, kHeight - 8, "percentile");
  out += "<polyline id=\"latency-curve\" class=\"curve\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    out += number(kLeft + kPlotWidth * points[i].x / xEnd, 1) + "," +
           number(kTop + kPlotHeight - kPlotHeight * std::min(points[i].ms / yTop, 1.0), 1);
  }
  out += "\"/></svg>";
  return out;
}

std::string ratePlot(const std::vector<LoadSecond>& seconds) {
  double top = 0;
  for (const LoadSecond& second : seconds) {
    if (second.length > 0)
      top = std::max(top, static_cast<double>(second.requests) / second.length);
  }
  top = niceCeiling(top);
  // The time axis spans the run; each second's bar is as wide as that second lasted.
  double span = 1;
  for (const LoadSecond& second : seconds) span = std::max(span, second.offset + second.length);
  double scale = kPlotWidth / std::ceil(span);
  std::string out =
      "<svg id=\"requests-per-second\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      number(kWidth, 0) + "\" height=\"" + number(kHeight, 0) + "\" viewBox=\"0 0 " +
      number(kWidth, 0) + " " + number(kHeight, 0) + "\">";
  out += "<title>Requests per second</title>";
  out += yAxis(top, "requests per second");
  for (const LoadSecond& second : seconds) {
    double length = second.length > 0 ? second.length : 1;
    double okHeight =
        kPlotHeight * static_cast<double>(second.requests - second.failures) / length / top;
    double failedHeight = kPlotHeight * static_cast<double>(second.failures) / length / top;
    double x = kLeft + scale * (second.offset + length * 0.05);
    double width = scale * length * 0.9;
    double base = kTop + kPlotHeight;
    out += "<rect class=\"ok\" x=\"" + number(x, 1) + "\" y=\"" + number(base - okHeight, 1) +
           "\" width=\"" + number(width, 1) + "\" height=\"" + number(okHeight, 1) + "\"><title>" +
           number(second.offset, 0) + " s: " + std::to_string(second.requests) + " requests, " +
           std::to_string(second.failures) + " failed</title></rect>";
    if (second.failures > 0) {
      out += "<rect class=\"failed\" x=\"" + number(x, 1) + "\" y=\"" +
             number(base - okHeight - failedHeight, 1) + "\" width=\"" + number(width, 1) +
             "\" height=\"" + number(failedHeight, 1) + "\"/>";
    }
  }
  int ticks = static_cast<int>(std::ceil(span));
  int step = std::max(1, ticks / 10);
  for (int t = 0; t <= ticks; t += step) {
    out += text(kLeft + scale * t, kTop + kPlotHeight + 18, std::to_string(t) + " s");
  }
  out += text(kLeft + kPlotWidth / 2, kHeight - 8, "time since the start");
  out += "</svg>";
  return out;
}

std::string outcomeTable(const LoadRecord& record) {
  const OutcomeCounts& outcomes = record.outcomes;
  std::string out = "<table id=\"outcomes\"><tr><th>outcome</th><th>requests</th></tr>";
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    auto outcome = static_cast<Outcome>(i);
    out += "<tr class=\"" + std::string(outcomeName(outcome)) + "\"><td>" +
           std::string(outcomeName(outcome)) + "</td><td>" + std::to_string(outcomes[outcome]) +
           "</td></tr>";
  }
  if (record.unclassified > 0) {
    out += "<tr class=\"unclassified\"><td>unclassified (no outcomes in the log)</td><td>" +
           std::to_string(record.unclassified) + "</td></tr>";
  }
  for (const auto& [code, count] : outcomes.refusedByCode) {
    out += "<tr><td>refused, code " + std::to_string(code) + "</td><td>" + std::to_string(count) +
           "</td></tr>";
  }
  for (const auto& [status, count] : outcomes.httpErrorByStatus) {
    out += "<tr><td>http_error, status " + std::to_string(status) + "</td><td>" +
           std::to_string(count) + "</td></tr>";
  }
  return out + "</table>";
}

std::string thresholdTable(const std::vector<ThresholdVerdict>& verdicts) {
  std::string out =
      "<table id=\"thresholds\"><tr><th>threshold</th><th>measured</th><th>verdict</th></tr>";
  for (const ThresholdVerdict& verdict : verdicts) {
    out += std::string("<tr class=\"") + (verdict.held ? "held" : "failed") + "\"><td>" +
           escaped(verdict.threshold->text) + "</td><td>" + escaped(measuredText(verdict)) +
           "</td><td>" + (verdict.held ? "held" : "FAILED") + "</td></tr>";
  }
  return out + "</table>";
}

}  // namespace

std::string loadPage(const LoadRecord& record, const std::string& title,
                     const std::vector<ThresholdVerdict>& verdicts, const std::string& note) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>device_login load: " +
      escaped(title) +
      "</title><style>"
      "body{font-family:sans-serif;margin:2em;color:#222}"
      "svg{display:block;margin:1em 0;background:#fff}"
      "svg text{font-size:12px;fill:#333}"
      ".grid{stroke:#ddd;stroke-width:1}"
      ".curve{fill:none;stroke:#1f5fbf;stroke-width:2}"
      "rect.ok{fill:#3a9a4a}rect.failed{fill:#c0392b}"
      "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2em "
      ".8em;text-align:left}"
      "pre{background:#f6f6f6;padding:1em}"
      "</style></head><body>\n";
  out += "<h1>device_login load</h1><p>" + escaped(title) + "</p>\n";
  if (!note.empty()) out += "<p id=\"note\"><strong>" + escaped(note) + "</strong></p>\n";
  out += "<pre id=\"summary\">" + escaped(summaryText(record)) + "</pre>\n";
  if (!verdicts.empty()) out += "<h2>Thresholds</h2>\n" + thresholdTable(verdicts) + "\n";
  out += "<h2>Latency by percentile</h2>\n" + latencyPlot(record.latency) + "\n";
  out += "<h2>Requests per second</h2>\n" + ratePlot(record.seconds) + "\n";
  out += "<h2>Outcomes</h2>\n" + outcomeTable(record) + "\n";
  out += "</body></html>\n";
  return out;
}

}  // namespace device_login
