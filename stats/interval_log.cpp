#include "stats/interval_log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "stats/histogram_encoding.h"
#include "text/base64.h"

namespace stats {
namespace {

constexpr double kSecondsPerYear = 365.0 * 24 * 3600;

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A whole field as a finite decimal number.
bool parseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// The number after `prefix` in a "#[Name: number ...]" line, up to the next blank or "]".
bool parseTimeLine(std::string_view line, std::string_view prefix, double& value) {
  std::string_view rest = line.substr(prefix.size());
  std::size_t end = rest.find_first_of(" ]");
  return parseNumber(rest.substr(0, end), value);
}

Error lineError(std::size_t number, std::string what) {
  return Error(ErrorKind::decode, "line " + std::to_string(number) + ": " + std::move(what));
}

std::string quotedField(std::string_view text) {
  if (text.size() > 32) return "\"" + std::string(text.substr(0, 32)) + "...\"";
  return "\"" + std::string(text) + "\"";
}

// Where the starts of intervals count from: the BaseTime line's, or decided by the first
// interval when the log has none.
struct BaseTime {
  double seconds = 0;
  bool decided = false;
};

// A line starting with "#": StartTime, BaseTime, or a comment kept without its "#".
Error readHashLine(std::string_view line, std::size_t number, IntervalLog& log, BaseTime& base) {
  constexpr std::string_view kStart = "#[StartTime: ";
  constexpr std::string_view kBase = "#[BaseTime: ";
  if (line.starts_with(kStart)) {
    if (!parseTimeLine(line, kStart, log.startTime)) return lineError(number, "invalid StartTime");
  } else if (line.starts_with(kBase)) {
    if (!parseTimeLine(line, kBase, base.seconds)) return lineError(number, "invalid BaseTime");
    base.decided = true;
  } else {
    log.comments.emplace_back(line.substr(1));
  }
  return Error();
}

// An interval line's optional "Tag=..." (into `tag`) and its four comma-separated fields.
Error splitIntervalLine(std::string_view line, std::size_t number, std::string& tag,
                        std::string_view (&fields)[4]) {
  if (line.starts_with("Tag=")) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos)
      return lineError(number, "expected 4 comma-separated fields");
    tag = line.substr(4, comma - 4);
    line.remove_prefix(comma + 1);
  }
  for (int i = 0; i < 3; ++i) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos)
      return lineError(number, "expected 4 comma-separated fields");
    fields[i] = line.substr(0, comma);
    line.remove_prefix(comma + 1);
  }
  if (line.find(',') != std::string_view::npos)
    return lineError(number, "expected 4 comma-separated fields");
  fields[3] = line;
  return Error();
}

// One interval line; `base` is decided here when the log has not decided it yet.
Result<LogInterval> readIntervalLine(std::string_view line, std::size_t number,
                                     const IntervalLog& log, BaseTime& base) {
  LogInterval interval;
  std::string_view fields[4];
  if (Error error = splitIntervalLine(line, number, interval.tag, fields)) return error;
  double start = 0;
  double maxValue = 0;
  for (auto [field, target] : {std::pair{fields[0], &start}, std::pair{fields[1], &interval.length},
                               std::pair{fields[2], &maxValue}}) {
    if (!parseNumber(field, *target))
      return lineError(number, "invalid number " + quotedField(field));
  }
  if (!base.decided) {
    // No base time: relative starts are those long before the start time.
    base.seconds = start < log.startTime - kSecondsPerYear ? log.startTime : 0;
    base.decided = true;
  }
  interval.start = base.seconds + start;
  Result<std::string> bytes = base64::decode(fields[3]);
  if (!bytes.ok()) return lineError(number, bytes.error.message());
  interval.histogram = std::move(bytes.value);
  return interval;
}

}  // namespace

std::string intervalLogHeader(double startTimeSeconds) {
  std::time_t whole = static_cast<std::time_t>(std::floor(startTimeSeconds));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %d %H:%M:%S UTC %Y", &utc);
  std::string start = fixed3(startTimeSeconds);
  std::string out = "#[Histogram log format version 1.3]\n";
  out += "#[StartTime: " + start + " (seconds since epoch), " + date + "]\n";
  out += "#[BaseTime: " + start + " (seconds since epoch)]\n";
  out +=
      "\"StartTimestamp\",\"Interval_Length\",\"Interval_Max\",\"Interval_Compressed_Histogram\"\n";
  return out;
}

std::string intervalLogLine(double start, double length, const Histogram& histogram,
                            double maxUnitRatio, std::string_view tag) {
  std::string out;
  if (!tag.empty()) {
    out += "Tag=";
    out += tag;
    out += ',';
  }
  out += fixed3(start) + "," + fixed3(length) + "," +
         fixed3(static_cast<double>(histogram.max()) / maxUnitRatio) + ",";
  base64::appendEncoded(out, encodeCompressed(histogram));
  out += '\n';
  return out;
}

Result<IntervalLog> readIntervalLog(std::string_view text) {
  IntervalLog log;
  BaseTime base;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with("\"StartTimestamp\"")) continue;

    if (line.front() == '#') {
      if (Error error = readHashLine(line, number, log, base)) return error;
      continue;
    }
    Result<LogInterval> interval = readIntervalLine(line, number, log, base);
    if (!interval.ok()) return interval.error;
    log.intervals.push_back(std::move(interval.value));
  }
  return log;
}

}  // namespace stats
