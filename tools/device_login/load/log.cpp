#include "tools/device_login/load/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "stats/histogram_encoding.h"
#include "stats/interval_log.h"
#include "sys/file_io.h"
#include "text/number_text.h"

namespace device_login {
namespace {

constexpr std::string_view kOutcomesPrefix = "[Outcomes at ";
constexpr std::string_view kDescriptionPrefix = "[device_login load ";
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
  if (!number_text::readWhole(comment.substr(0, colon), offset)) return false;
  return readOutcomeCounts(comment.substr(colon + 2), counts);
}

// What the merge keeps of each log, on the logs' common clock (seconds since the epoch).
struct MergeParts {
  struct Counted {
    double start;
    double length;
    std::uint64_t requests;
    std::string histogram;  // encoded, decoded again for the latency of its second
  };
  struct Failures {
    double at;
    std::uint64_t count;
  };
  std::vector<Counted> intervals;
  std::vector<Failures> failures;
};

// One second's outcome line of a log.
struct OutcomeLine {
  double offset;  // seconds after the log's start time
  OutcomeCounts counts;
};

// A log that has outcome lines has one after each interval, at the interval's start, that
// counts as many requests as the interval holds latencies. Anything else is a log that was
// cut short or altered, whose counts cannot be trusted.
Error checkOutcomeLines(const std::vector<MergeParts::Counted>& intervals,
                        const std::vector<OutcomeLine>& lines, double startTime) {
  const std::string untrusted = ": the log was cut short or altered";
  if (lines.size() != intervals.size()) {
    return Error(ErrorKind::decode, std::to_string(intervals.size()) + " intervals but " +
                                        std::to_string(lines.size()) + " outcome lines" +
                                        untrusted);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    double offset = intervals[i].start - startTime;
    std::uint64_t counted = lines[i].counts.total();
    if (std::fabs(offset - lines[i].offset) > 0.001) {
      return Error(ErrorKind::decode, "the interval at " + fixed3(offset) +
                                          " s is followed by the outcomes at " +
                                          fixed3(lines[i].offset) + " s" + untrusted);
    }
    if (counted != intervals[i].requests) {
      return Error(ErrorKind::decode, "the interval at " + fixed3(offset) + " s holds " +
                                          std::to_string(intervals[i].requests) +
                                          " latencies but its outcome line counts " +
                                          std::to_string(counted) + untrusted);
    }
  }
  return Error();
}

// Adds the untagged intervals and the outcome lines of the log at `path` to `record` and
// `parts`, and what the log says of itself to `input`; `scratch` is a histogram to decode
// into. A log without outcome lines (another tool's) adds its latencies as unclassified
// requests.
Error addLoadLog(const std::string& path, LoadRecord& record, MergeParts& parts,
                 stats::Histogram& scratch, MergeInput& input) {
  Result<std::string> text = file_io::readFile(path.c_str());
  if (!text.ok()) return text.error.prefixed(path + ": ");
  Result<stats::IntervalLog> log = stats::readIntervalLog(text.value);
  if (!log.ok()) return log.error.prefixed(path + ": ");
  input.path = path;
  input.run = readRunHeader(log.value.comments);
  stats::Histogram own(latencyLayout());
  std::vector<MergeParts::Counted> intervals;
  for (const stats::LogInterval& interval : log.value.intervals) {
    if (!interval.tag.empty()) continue;
    scratch.reset();
    if (Error error = stats::addEncoded(interval.histogram, scratch)) {
      return error.prefixed(path + ": ");
    }
    own.add(scratch);
    intervals.push_back(
        {interval.start, interval.length, scratch.totalCount(), interval.histogram});
  }
  if (intervals.empty()) {
    return Error(ErrorKind::decode, path +
                                        ": no intervals: the log is empty or holds only its "
                                        "header");
  }
  std::vector<OutcomeLine> lines;
  for (const std::string& comment : log.value.comments) {
    if (comment.starts_with(kDescriptionPrefix) && comment.ends_with("]")) {
      input.description =
          comment.substr(kDescriptionPrefix.size(), comment.size() - kDescriptionPrefix.size() - 1);
    }
    OutcomeLine line{0, {}};
    if (readOutcomeComment(comment, line.offset, line.counts)) lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    record.unclassified += own.totalCount();
  } else if (Error error = checkOutcomeLines(intervals, lines, log.value.startTime)) {
    return error.prefixed(path + ": ");
  }
  record.latency.add(own);
  parts.intervals.insert(parts.intervals.end(), intervals.begin(), intervals.end());
  for (const OutcomeLine& line : lines) {
    record.outcomes.add(line.counts);
    input.ok += line.counts[Outcome::ok];
    parts.failures.push_back({log.value.startTime + line.offset, line.counts.failures()});
  }
  input.requests = own.totalCount();
  input.p99 = static_cast<double>(own.valueAtPercentile(99));
  return Error();
}

std::string segmentText(const RunHeader& run) {
  return std::to_string(run.segment) + "/" + std::to_string(run.segments);
}

// The same file given twice, by any two names.
Error refuseRepeatedFiles(const std::vector<std::string>& paths) {
  std::map<std::pair<dev_t, ino_t>, const std::string*> seen;
  for (const std::string& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) continue;  // reading it will say why
    auto [found, added] = seen.try_emplace({status.st_dev, status.st_ino}, &path);
    if (!added)
      return Error(ErrorKind::decode, *found->second + " and " + path + " are the same file");
  }
  return Error();
}

// The logs that carry a run id are the segments of one run, each once. Sets `missing` to the
// segments not given (an error unless `allowPartial`).
Error checkOneRun(const std::vector<MergeInput>& inputs, bool allowPartial, std::string& missing) {
  const MergeInput* first = nullptr;
  std::map<std::uint64_t, const MergeInput*> segments;
  for (const MergeInput& input : inputs) {
    if (!input.run) continue;
    const RunHeader& run = *input.run;
    if (first == nullptr) first = &input;
    if (run.runId != first->run->runId) {
      return Error(ErrorKind::decode, first->path + " and " + input.path + " are different runs (" +
                                          first->run->runId + ", " + run.runId + ")");
    }
    if (run.segments != first->run->segments) {
      return Error(ErrorKind::decode, first->path + " (segment " + segmentText(*first->run) +
                                          ") and " + input.path + " (segment " + segmentText(run) +
                                          ") split the run differently");
    }
    auto [found, added] = segments.try_emplace(run.segment, &input);
    if (!added) {
      return Error(ErrorKind::decode, found->second->path + " and " + input.path +
                                          " are both segment " + segmentText(run));
    }
  }
  if (first == nullptr) return Error();
  std::string given;
  for (const auto& [segment, input] : segments) given += (given.empty() ? "" : ", ") + input->path;
  for (std::uint64_t k = 0; k < first->run->segments; ++k) {
    if (segments.contains(k)) continue;
    missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" +
               std::to_string(first->run->segments);
  }
  if (missing.empty() || allowPartial) return Error();
  return Error(ErrorKind::decode, "segments missing: " + missing + " (given " + given +
                                      "); --allow-partial merges them anyway");
}

// The planned window of the run, when every log says it: [start, end) in Unix seconds.
bool plannedWindow(const std::vector<MergeInput>& inputs, double& start, double& end) {
  start = std::numeric_limits<double>::max();
  end = std::numeric_limits<double>::lowest();
  for (const MergeInput& input : inputs) {
    if (!input.run || input.run->plannedDuration <= 0) return false;
    start = std::min(start, input.run->plannedStart);
    end = std::max(end, input.run->plannedStart + input.run->plannedDuration);
  }
  return !inputs.empty();
}

}  // namespace

std::string loadLogHeader(double startTime, const std::string& description, const RunHeader& run) {
  return stats::intervalLogHeader(startTime) + "#" + std::string(kDescriptionPrefix) + description +
         "]\n" + runHeaderComments(run);
}

std::string loadLogInterval(const LoadInterval& interval) {
  auto offset = static_cast<double>(interval.index);
  return stats::intervalLogLine(offset, interval.length, interval.latency, kMicrosPerMilli) + "#" +
         std::string(kOutcomesPrefix) + fixed3(offset) + ": " +
         writeOutcomeCounts(interval.outcomes) + "]\n";
}

Result<MergedRun> mergeLoadLogs(const std::vector<std::string>& paths, bool allowPartial) {
  MergedRun merged;
  LoadRecord& record = merged.record;
  MergeParts parts;
  stats::Histogram scratch(latencyLayout());
  if (Error error = refuseRepeatedFiles(paths)) return error;
  for (const std::string& path : paths) {
    merged.inputs.emplace_back();
    if (Error error = addLoadLog(path, record, parts, scratch, merged.inputs.back())) return error;
  }
  if (Error error = checkOneRun(merged.inputs, allowPartial, merged.missing)) return error;
  const std::vector<MergeParts::Counted>& intervals = parts.intervals;
  if (intervals.empty()) return merged;
  double first = std::numeric_limits<double>::max();
  double last = std::numeric_limits<double>::lowest();
  if (!plannedWindow(merged.inputs, first, last)) {
    for (const MergeParts::Counted& interval : intervals) {
      first = std::min(first, interval.start);
      last = std::max(last, interval.start + interval.length);
    }
  }
  record.startTime = first;
  record.duration = last - first;
  // Seconds on the merged clock, each interval counted in the second it starts in.
  std::map<std::int64_t, LoadSecond> seconds;
  std::map<std::int64_t, std::vector<const std::string*>> encodings;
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
    encodings[found->first].push_back(&interval.histogram);
  }
  // Each second's latency figures from the histograms of every log's interval in it (their
  // encodings were read once already).
  for (auto& [index, second] : seconds) {
    scratch.reset();
    for (const std::string* encoding : encodings[index]) {
      static_cast<void>(stats::addEncoded(*encoding, scratch));
    }
    setSecondLatency(second, scratch);
  }
  for (const MergeParts::Failures& failure : parts.failures) {
    auto found = seconds.find(secondOf(failure.at));
    if (found != seconds.end()) found->second.failures += failure.count;
  }
  for (const auto& [index, second] : seconds) record.seconds.push_back(second);
  return merged;
}

}  // namespace device_login
