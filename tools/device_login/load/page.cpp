#include "tools/device_login/load/page.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace device_login {
namespace {

// Every plot is drawn in a box of these user units; the page scales it to the window's width
// (the viewBox keeps the proportions), so that the text scales with it.
constexpr double kWidth = 700;
constexpr double kHeight = 330;
constexpr double kLeft = 70;    // room for the y labels and the axis title
constexpr double kRight = 44;   // room for half of the last x label ("99.999%")
constexpr double kTop = 40;     // room for the legend
constexpr double kBottom = 48;  // room for the x labels and the axis title
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
constexpr double kFontSize = 13;
// A generous average advance of the sans-serif glyphs the labels use, in ems, to lay out the
// legend.
constexpr double kGlyphWidth = 0.62;

// The colours, each named in the legend of every plot that uses it.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:1200px}"
    "svg{display:block;width:100%;height:auto;max-width:1000px;margin:.5em 0 1.5em;"
    "background:#fff}"
    "svg text{font-size:13px;fill:#333}"
    ".grid{stroke:#ddd;stroke-width:1}"
    ".axis{stroke:#888;stroke-width:1}"
    ".curve{fill:none;stroke:#1f5fbf;stroke-width:2}"
    ".p50{fill:none;stroke:#1f5fbf;stroke-width:2}circle.p50{fill:#1f5fbf;stroke:none}"
    ".p99{fill:none;stroke:#e08a00;stroke-width:2}circle.p99{fill:#e08a00;stroke:none}"
    ".max{fill:none;stroke:#c0392b;stroke-width:2}circle.max{fill:#c0392b;stroke:none}"
    ".target{fill:none;stroke:#222;stroke-width:1.5;stroke-dasharray:6 4}"
    "rect.ok{fill:#3a9a4a}rect.failed{fill:#c0392b}rect.idle{fill:#ececec}"
    "table{border-collapse:collapse;margin:.5em 0 1em}"
    "td,th{border:1px solid #ccc;padding:.2em .8em;text-align:left;vertical-align:top}"
    "td.wrap{overflow-wrap:anywhere;min-width:6em}"
    "tr.failed td{color:#a0251b;font-weight:bold}"
    "pre{background:#f6f6f6;padding:1em;white-space:pre-wrap;overflow-wrap:anywhere;"
    "font-size:.9rem}"
    "@media (max-width:700px){body{margin:.8em}td,th{padding:.2em .4em}}";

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

// An axis value in at most four characters and a suffix: "0.25", "40", "1500", "20k".
std::string axisNumber(double value, double top) {
  if (top >= 10000) return number(value / 1000, value >= 10000 || value == 0 ? 0 : 1) + "k";
  return number(value, top >= 10 ? 0 : 2);
}

std::string text(double x, double y, const std::string& content, const char* anchor = "middle") {
  return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" + anchor +
         "\">" + escaped(content) + "</text>";
}

std::string line(double x1, double y1, double x2, double y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + number(x1, 1) + "\" y1=\"" +
         number(y1, 1) + "\" x2=\"" + number(x2, 1) + "\" y2=\"" + number(y2, 1) + "\"/>";
}

std::string rect(const char* cls, double x, double y, double width, double height) {
  return "<rect class=\"" + std::string(cls) + "\" x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) +
         "\" width=\"" + number(width, 1) + "\" height=\"" + number(height, 1) + "\"";
}

// The opening of a plot: no fixed size, a viewBox that the page scales to its width.
std::string svgStart(const char* id, const char* title) {
  return "<svg id=\"" + std::string(id) + "\" viewBox=\"0 0 " + number(kWidth, 0) + " " +
         number(kHeight, 0) + "\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\"><title>" +
         title + "</title>";
}

// One entry of a legend: how its colour is drawn and what it stands for.
struct LegendEntry {
  const char* cls;
  bool bar;  // a filled box (bars, bands) rather than a line
  std::string label;
};

// The legend above the plot, its entries left to right.
std::string legend(const std::vector<LegendEntry>& entries) {
  std::string out = "<g class=\"legend\">";
  double x = kLeft;
  const double y = 20;
  for (const LegendEntry& entry : entries) {
    if (entry.bar) {
      out += rect(entry.cls, x, y - 10, 14, 12) + "/>";
      x += 14;
    } else {
      out += line(x, y - 4, x + 22, y - 4, entry.cls);
      x += 22;
    }
    out += text(x + 6, y, entry.label, "start");
    x += 6 + kGlyphWidth * kFontSize * static_cast<double>(entry.label.size()) + 22;
  }
  return out + "</g>";
}

// A linear y axis: gridlines and labels at fifths of `top`, and its title.
std::string yAxis(double top, const std::string& title) {
  std::string out;
  for (int i = 0; i <= 5; ++i) {
    double value = top * i / 5;
    double y = kTop + kPlotHeight - kPlotHeight * i / 5;
    out += line(kLeft, y, kLeft + kPlotWidth, y, "grid");
    out += text(kLeft - 6, y + 4, axisNumber(value, top), "end");
  }
  double middle = kTop + kPlotHeight / 2;
  out += "<text x=\"16\" y=\"" + number(middle, 1) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " + number(middle, 1) + ")\">" +
         escaped(title) + "</text>";
  return out;
}

// The time axis of a run of `span` seconds: labels at round steps, and its title.
std::string timeAxis(double span) {
  std::string out;
  double step = 1;
  for (double candidate : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0,
                           1800.0, 3600.0, 7200.0, 14400.0, 43200.0, 86400.0}) {
    step = candidate;
    if (span / candidate <= 8) break;
  }
  double scale = kPlotWidth / span;
  for (double t = 0; t <= span + 1e-9; t += step) {
    out += line(kLeft + scale * t, kTop + kPlotHeight, kLeft + scale * t, kTop + kPlotHeight + 4,
                "axis");
    out += text(kLeft + scale * t, kTop + kPlotHeight + 18, number(t, 0) + " s");
  }
  out += text(kLeft + kPlotWidth / 2, kHeight - 8, "time since the start");
  return out;
}

// The run's length on the time axis: whole seconds, at least one.
double spanOf(const std::vector<LoadSecond>& seconds) {
  double span = 1;
  for (const LoadSecond& second : seconds) span = std::max(span, second.offset + second.length);
  return std::ceil(span - 1e-9);
}

std::string latencyByPercentilePlot(const stats::Histogram& latency) {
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
    xEnd = std::min(7.0, std::max(1.0, std::ceil(points.back().x)));
  }
  double yTop = niceCeiling(points.empty() ? 1 : points.back().ms * 1.05);
  std::string out = svgStart("latency-by-percentile", "Latency by percentile");
  out += legend({{"curve", false, "latency at the percentile"}});
  out += yAxis(yTop, "latency (ms)");
  const char* labels[] = {"0%",     "90%",     "99%",      "99.9%",
                          "99.99%", "99.999%", "99.9999%", "99.99999%"};
  for (int i = 0; i <= static_cast<int>(xEnd); ++i) {
    double x = kLeft + kPlotWidth * i / xEnd;
    out += line(x, kTop, x, kTop + kPlotHeight, "grid");
    out += text(x, kTop + kPlotHeight + 18, labels[i]);
  }
  out += text(kLeft + kPlotWidth / 2, kHeight - 8, "percentile");
  out += "<polyline id=\"latency-curve\" class=\"curve\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    out += number(kLeft + kPlotWidth * std::min(points[i].x / xEnd, 1.0), 1) + "," +
           number(kTop + kPlotHeight - kPlotHeight * std::min(points[i].ms / yTop, 1.0), 1);
  }
  out += "\"/></svg>";
  return out;
}

// "1 µs", "100 µs", "1 ms", "100 ms", "1 s", "10 s": a power of ten of milliseconds.
std::string decadeLabel(double ms) {
  if (ms >= 1000) return number(ms / 1000, 0) + " s";
  if (ms >= 1) return number(ms, 0) + " ms";
  return number(ms * 1000, 0) + " \xc2\xb5s";  // micro sign, UTF-8
}

// One series of the latency-over-time plot: each second's value where requests ended, a line
// through consecutive seconds and a dot where a second stands alone. `data-ms` keeps the
// values (milliseconds, "-" for a second in which none ended) for whoever reads the page.
std::string latencySeries(const std::vector<LoadSecond>& seconds, std::int64_t LoadSecond::*field,
                          const char* cls, double xScale, double lowMs, double highMs) {
  auto yOf = [&](double ms) {
    double clamped = std::clamp(ms, lowMs, highMs);
    return kTop + kPlotHeight -
           kPlotHeight * std::log10(clamped / lowMs) / std::log10(highMs / lowMs);
  };
  std::string values;
  std::string lines;
  std::string dots;
  std::vector<std::pair<double, double>> run;
  auto flush = [&] {
    if (run.size() == 1) {
      dots += "<circle class=\"" + std::string(cls) + "\" cx=\"" + number(run[0].first, 1) +
              "\" cy=\"" + number(run[0].second, 1) + "\" r=\"2.5\"/>";
    } else if (run.size() > 1) {
      lines += "<polyline class=\"" + std::string(cls) + "\" points=\"";
      for (std::size_t i = 0; i < run.size(); ++i) {
        lines += (i > 0 ? " " : "") + number(run[i].first, 1) + "," + number(run[i].second, 1);
      }
      lines += "\"/>";
    }
    run.clear();
  };
  for (const LoadSecond& second : seconds) {
    if (!values.empty()) values += ' ';
    if (second.requests == 0) {
      values += '-';
      flush();
      continue;
    }
    double ms = static_cast<double>(second.*field) / 1000;
    values += number(ms, 3);
    run.emplace_back(kLeft + xScale * (second.offset + second.length / 2), yOf(ms));
  }
  flush();
  return "<g id=\"latency-" + std::string(cls) + "\" class=\"series\" data-ms=\"" + values + "\">" +
         lines + dots + "</g>";
}

std::string latencyOverTimePlot(const std::vector<LoadSecond>& seconds) {
  // A logarithmic axis from the decade below the lowest median to the decade above the
  // highest maximum: the median and a stall's maximum both stay readable.
  double lowest = 0;
  double highest = 0;
  bool idle = false;
  for (const LoadSecond& second : seconds) {
    if (second.requests == 0) {
      idle = true;
      continue;
    }
    double p50 = std::max(1.0, static_cast<double>(second.p50)) / 1000;
    lowest = lowest == 0 ? p50 : std::min(lowest, p50);
    highest = std::max(highest, static_cast<double>(second.max) / 1000);
  }
  if (lowest == 0) lowest = 1;
  double lowMs = std::pow(10.0, std::floor(std::log10(lowest) + 1e-9));
  double highMs = std::pow(10.0, std::ceil(std::log10(std::max(highest, lowest)) - 1e-9));
  if (highMs <= lowMs) highMs = lowMs * 10;
  double span = spanOf(seconds);
  double xScale = kPlotWidth / span;

  std::string out = svgStart("latency-over-time", "Latency over time");
  std::vector<LegendEntry> entries = {
      {"p50", false, "median (p50)"}, {"p99", false, "p99"}, {"max", false, "maximum"}};
  if (idle) entries.push_back({"idle", true, "no request ended"});
  out += legend(entries);
  for (const LoadSecond& second : seconds) {
    if (second.requests > 0) continue;
    out += rect("idle", kLeft + xScale * second.offset, kTop, xScale * second.length, kPlotHeight) +
           "><title>" + number(second.offset, 0) + " s: no request ended</title></rect>";
  }
  int decades = static_cast<int>(std::lround(std::log10(highMs / lowMs)));
  for (int i = 0; i <= decades; ++i) {
    double y = kTop + kPlotHeight - kPlotHeight * i / decades;
    out += line(kLeft, y, kLeft + kPlotWidth, y, "grid");
    out += text(kLeft - 6, y + 4, decadeLabel(lowMs * std::pow(10.0, i)), "end");
  }
  out += timeAxis(span);
  out += latencySeries(seconds, &LoadSecond::p50, "p50", xScale, lowMs, highMs);
  out += latencySeries(seconds, &LoadSecond::p99, "p99", xScale, lowMs, highMs);
  out += latencySeries(seconds, &LoadSecond::max, "max", xScale, lowMs, highMs);
  return out + "</svg>";
}

std::string ratePlot(const std::vector<LoadSecond>& seconds) {
  double top = 0;
  bool failures = false;
  bool targets = false;
  for (const LoadSecond& second : seconds) {
    if (second.length > 0)
      top = std::max(top, static_cast<double>(second.requests) / second.length);
    top = std::max(top, second.target);
    failures = failures || second.failures > 0;
    targets = targets || second.target >= 0;
  }
  top = niceCeiling(top);
  // The time axis spans the run; each second's bar is as wide as that second lasted.
  double span = spanOf(seconds);
  double scale = kPlotWidth / span;
  std::string out = svgStart("requests-per-second", "Requests per second");
  std::vector<LegendEntry> entries = {{"ok", true, "ok"}};
  if (failures) entries.push_back({"failed", true, "not ok"});
  if (targets) entries.push_back({"target", false, "target rate"});
  out += legend(entries);
  out += yAxis(top, "requests per second");
  const double base = kTop + kPlotHeight;
  std::string target;
  for (const LoadSecond& second : seconds) {
    double length = second.length > 0 ? second.length : 1;
    double okHeight =
        kPlotHeight * static_cast<double>(second.requests - second.failures) / length / top;
    double failedHeight = kPlotHeight * static_cast<double>(second.failures) / length / top;
    double x = kLeft + scale * (second.offset + length * 0.05);
    double width = scale * length * 0.9;
    out += rect("ok", x, base - okHeight, width, okHeight) + "><title>" + number(second.offset, 0) +
           " s: " + std::to_string(second.requests) + " requests, " +
           std::to_string(second.failures) + " not ok</title></rect>";
    if (second.failures > 0) {
      out += rect("failed", x, base - okHeight - failedHeight, width, failedHeight) + "/>";
    }
    if (second.target >= 0) {
      // A step per second: the schedule's rate over that second.
      double y = base - kPlotHeight * second.target / top;
      target += (target.empty() ? "M" : " L") + number(kLeft + scale * second.offset, 1) + "," +
                number(y, 1) + " L" + number(kLeft + scale * (second.offset + length), 1) + "," +
                number(y, 1);
    }
  }
  if (!target.empty()) out += "<path class=\"target\" d=\"" + target + "\"/>";
  out += timeAxis(span);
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

// A row of the run's table; a long value (a URL) may break anywhere in a narrow window.
std::string row(const std::string& name, const std::string& value, bool wrap = false) {
  return "<tr><th>" + escaped(name) + "</th><td" + (wrap ? " class=\"wrap\"" : "") + ">" +
         escaped(value) + "</td></tr>";
}

// What ran, when and with what, and the rate it asked for against the rate it reached.
std::string runTable(const LoadRecord& record, const PageRun& run) {
  std::string out = "<table id=\"run\">";
  out += row("started", record.startTime > 0 ? rfc3339(record.startTime) : "unknown");
  out += row("duration", number(record.duration, 3) + " s");
  out += row("tool", run.tool);
  if (!run.url.empty()) out += row("URL", run.url, true);
  if (!run.description.empty()) out += row("run", run.description, true);
  if (!run.runId.empty()) out += row("run id", run.runId);
  out += row("target rate", run.targetRate >= 0 ? number(run.targetRate, 1) + " per second"
                                                : "none (closed loop)");
  out += row("achieved rate", number(achievedRate(record), 1) + " per second");
  return out + "</table>";
}

std::string inputTable(const std::vector<PageInput>& inputs) {
  std::string out =
      "<table id=\"inputs\"><tr><th>file</th><th>host</th><th>segment</th><th>requests</th>"
      "<th>ok</th><th>p99</th><th>first send</th></tr>";
  for (const PageInput& input : inputs) {
    out += "<tr><td class=\"wrap\">" + escaped(input.file) + "</td><td>" + escaped(input.host) +
           "</td><td>" + escaped(input.segment) + "</td><td>" + std::to_string(input.requests) +
           "</td><td>" + std::to_string(input.ok) + "</td><td>" + number(input.p99, 3) +
           " ms</td><td>" + escaped(input.firstSend) + "</td></tr>";
  }
  return out + "</table>";
}

}  // namespace

std::string rfc3339(double unixSeconds) {
  double whole = std::floor(unixSeconds);
  auto millis = static_cast<int>(std::lround((unixSeconds - whole) * 1000));
  auto seconds = static_cast<time_t>(whole);
  if (millis == 1000) {
    millis = 0;
    ++seconds;
  }
  std::tm utc{};
  char stamp[32] = "?";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  }
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", stamp, millis);
  return out;
}

std::string loadPage(const LoadRecord& record, const PageRun& run,
                     const std::vector<ThresholdVerdict>& verdicts) {
  std::string heading = "device_login " + run.command;
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      escaped(heading + (run.url.empty() ? "" : ": " + run.url)) + "</title><style>" + kStyle +
      "</style></head><body>\n";
  out += "<h1>" + escaped(heading) + "</h1>\n";
  if (!run.note.empty()) out += "<p id=\"note\"><strong>" + escaped(run.note) + "</strong></p>\n";
  out += runTable(record, run) + "\n";
  if (!verdicts.empty()) out += "<h2>Thresholds</h2>\n" + thresholdTable(verdicts) + "\n";
  out += "<h2>Summary</h2>\n<pre id=\"summary\">" + escaped(summaryText(record)) + "</pre>\n";
  if (!run.inputs.empty()) out += "<h2>Inputs</h2>\n" + inputTable(run.inputs) + "\n";
  out += "<h2>Latency over time</h2>\n" + latencyOverTimePlot(record.seconds) + "\n";
  out += "<h2>Latency by percentile</h2>\n" + latencyByPercentilePlot(record.latency) + "\n";
  out += "<h2>Requests per second</h2>\n" + ratePlot(record.seconds) + "\n";
  out += "<h2>Outcomes</h2>\n" + outcomeTable(record) + "\n";
  out += "</body></html>\n";
  return out;
}

}  // namespace device_login
