#include "tools/device_login/load_log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "stats/histogram_encoding.h"
#include "stats/interval_log.h"
#include "sys/file_io.h"

namespace device_login {
namespace {

constexpr std::string_view kOutcomesPrefix = "[Outcomes at ";
// Latencies are in microseconds; the log's maximum column shows milliseconds.
constexpr double kMicrosPerMilli = 1000;

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// "[Outcomes at 3.000: ok=498 refused=2]" -> offset 3 and the counts.
bool readOutcomeComment(std::string_view comment, double& offset, OutcomeCounts& counts) {
  if (!comment.starts_with(kOutcomesPrefix) || !comment.ends_with("]")) return false;
  comment.remove_prefix(kOutcomesPrefix.size());
  comment.remove_suffix(1);
  std::size_t colon = comment.find(": ");
  if (colon == std::string_view::npos) return false;
  auto [end, error] = std::from_chars(comment.data(), comment.data() + colon, offset);
  if (error != std::errc() || end != comment.data() + colon || !std::isfinite(offset)) return false;
  return readOutcomeCounts(comment.substr(colon + 2), counts);
}

// What the merge keeps of each log, on the logs' common clock (seconds since the epoch).
struct MergeParts {
  struct Counted {
    double start;
    double length;
    std::uint64_t requests;
  };
  struct Failures {
    double at;
    std::uint64_t count;
  };
  std::vector<Counted> intervals;
  std::vector<Failures> failures;
};

// Adds the untagged intervals and the outcome lines of the log at `path` to `record` and
// `parts`; `scratch` is a histogram to decode into.
Error addLoadLog(const std::string& path, LoadRecord& record, MergeParts& parts,
                 stats::Histogram& scratch) {
  Result<std::string> text = file_io::readFile(path.c_str());
  if (!text.ok()) return text.error.prefixed(path + ": ");
  Result<stats::IntervalLog> log = stats::readIntervalLog(text.value);
  if (!log.ok()) return log.error.prefixed(path + ": ");
  for (const stats::LogInterval& interval : log.value.intervals) {
    if (!interval.tag.empty()) continue;
    scratch.reset();
    if (Error error = stats::addEncoded(interval.histogram, scratch)) {
      return error.prefixed(path + ": ");
    }
    record.latency.add(scratch);
    parts.intervals.push_back({interval.start, interval.length, scratch.totalCount()});
  }
  for (const std::string& comment : log.value.comments) {
    double offset = 0;
    OutcomeCounts counts;
    if (!readOutcomeComment(comment, offset, counts)) continue;
    record.outcomes.add(counts);
    parts.failures.push_back({log.value.startTime + offset, counts.failures()});
  }
  return Error();
}

}  // namespace

std::string loadLogHeader(double startTime, const std::string& description) {
  return stats::intervalLogHeader(startTime) + "#[device_login load " + description + "]\n";
}

std::string loadLogInterval(const LoadInterval& interval) {
  auto offset = static_cast<double>(interval.index);
  return stats::intervalLogLine(offset, interval.length, interval.latency, kMicrosPerMilli) + "#" +
         std::string(kOutcomesPrefix) + fixed3(offset) + ": " +
         writeOutcomeCounts(interval.outcomes) + "]\n";
}

Result<LoadRecord> mergeLoadLogs(const std::vector<std::string>& paths) {
  LoadRecord record;
  MergeParts parts;
  stats::Histogram scratch(latencyLayout());
  for (const std::string& path : paths) {
    if (Error error = addLoadLog(path, record, parts, scratch)) return error;
  }
  const std::vector<MergeParts::Counted>& intervals = parts.intervals;
  if (intervals.empty()) return record;
  double first = std::numeric_limits<double>::max();
  double last = std::numeric_limits<double>::lowest();
  for (const MergeParts::Counted& interval : intervals) {
    first = std::min(first, interval.start);
    last = std::max(last, interval.start + interval.length);
  }
  record.startTime = first;
  record.duration = last - first;
  // Seconds on the merged clock, each interval counted in the second it starts in.
  std::map<std::int64_t, LoadSecond> seconds;
  auto secondOf = [first](double at) {
    return static_cast<std::int64_t>(std::floor(at - first + 0.0005));
  };
  for (const MergeParts::Counted& interval : intervals) {
    auto [found, added] = seconds.try_emplace(secondOf(interval.start));
    LoadSecond& second = found->second;
    if (added) {
      second.offset = static_cast<double>(found->first);
      second.length = 0;
    }
    second.length = std::max(second.length, std::min(1.0, interval.length));
    second.requests += interval.requests;
  }
  for (const MergeParts::Failures& failure : parts.failures) {
    auto found = seconds.find(secondOf(failure.at));
    if (found != seconds.end()) found->second.failures += failure.count;
  }
  for (const auto& [index, second] : seconds) record.seconds.push_back(second);
  return record;
}

}  // namespace device_login
