// device_login merge: the summary of several load runs' interval logs together (runs on
// several machines at once, for instance).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/console.h"
#include "sys/file_descriptor.h"
#include "sys/file_io.h"
#include "text/number_text.h"
#include "text/quoting.h"
#include "tools/device_login/command.h"
#include "tools/device_login/load/log.h"
#include "tools/device_login/load/page.h"
#include "tools/device_login/load/schedule.h"
#include "tools/device_login/load/settings.h"
#include "tools/device_login/load/threshold.h"
#include "tools/device_login/load/verdict.h"

namespace device_login {
namespace {

struct MergeOptions {
  std::vector<std::string> files;
  bool json = false;
  std::string html;
  std::vector<std::string> thresholds;
  bool allowPartial = false;
};

// A generator whose first request went out this much after it was due started late.
constexpr double kLateStart = 0.050;

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// When the input's first request went out against the run's planned start, flagged when it
// was late for its due time: "+0.4 ms", "+61.0 ms (61.0 ms late)"; "" when the log does not
// say.
std::string firstSendText(const MergeInput& input, double runStart) {
  if (!input.run || input.run->firstSent < 0) return "";
  double sent = input.run->plannedStart + input.run->firstSent - runStart;
  std::string out = format("%+.1f", sent * 1000) + " ms";
  double late = input.run->firstSent - input.run->firstDue;
  if (late > kLateStart) out += " (" + format("%.1f", late * 1000) + " ms late)";
  return out;
}

// One line per input: where it ran, its segment, its requests, and when its first request
// went out against the run's planned start.
std::string inputsText(const MergedRun& merged) {
  std::string out = "inputs\n";
  for (const MergeInput& input : merged.inputs) {
    out += "  " + input.path;
    if (input.run) {
      out += "  host " + input.run->host + "  segment " + std::to_string(input.run->segment) + "/" +
             std::to_string(input.run->segments);
    }
    out += "  requests " + std::to_string(input.requests);
    if (input.run) out += "  ok " + std::to_string(input.ok);
    out += "  p99 " + format("%.3f", input.p99 / 1000) + " ms";
    std::string firstSend = firstSendText(input, merged.record.startTime);
    if (!firstSend.empty()) out += "  first send " + firstSend;
    out += "\n";
  }
  return out;
}

// The value of `name`=... in a log's description ("url=http://... rate=100 connections=16"),
// or "".
std::string descriptionField(const std::string& description, const std::string& name) {
  std::string key = name + "=";
  std::size_t at = description.starts_with(key) ? 0 : description.find(" " + key);
  if (at == std::string::npos) return "";
  if (at > 0) ++at;
  std::size_t end = description.find(' ', at);
  return description.substr(at + key.size(),
                            end == std::string::npos ? std::string::npos : end - at - key.size());
}

// The value every log's description gives `name` ("protocol=HTTP/2", "batch-window=0.01");
// "" when they differ or one does not say (another tool's log, or one written before the
// field).
std::string commonField(const MergedRun& merged, const std::string& name) {
  std::string common;
  for (const MergeInput& input : merged.inputs) {
    std::string each = descriptionField(input.description, name);
    if (each.empty() || (!common.empty() && each != common)) return "";
    common = each;
  }
  return common;
}

// The batch window every log names, in seconds; 0 when they differ or one sent each request
// at its own due time.
double commonBatchWindow(const MergedRun& merged) {
  double window = 0;
  if (!number_text::readWhole(commonField(merged, "batch-window"), window) || window <= 0) return 0;
  return window;
}

// The whole run's schedule, from the description its logs carry; a closed loop when the
// logs do not say.
RunSchedule scheduleOf(const MergedRun& merged) {
  ScheduleSettings settings;
  if (merged.inputs.empty()) return RunSchedule();
  const std::string& description = merged.inputs.front().description;
  if (std::string stages = descriptionField(description, "stages"); !stages.empty()) {
    Result<std::vector<RampStage>> parsed = parseStages(stages);
    if (!parsed.ok()) return RunSchedule();
    settings.stages = std::move(parsed.value);
  } else if (!number_text::readWhole(descriptionField(description, "rate"), settings.rate)) {
    return RunSchedule();
  }
  return RunSchedule(settings);
}

// The merged page's account of the run: its inputs, and the schedule's target second by
// second in `record`.
PageRun mergedPageRun(const MergedRun& merged, LoadRecord& record, const std::string& note) {
  PageRun run;
  run.command = "merge";
  run.tool = "device_login " DLT_VERSION;
  run.note = note;
  if (!merged.inputs.empty()) {
    const MergeInput& first = merged.inputs.front();
    run.url = descriptionField(first.description, "url");
    run.description = first.description;
    if (first.run) run.runId = first.run->runId;
  }
  if (RunSchedule schedule = scheduleOf(merged); schedule.openLoop()) {
    for (LoadSecond& second : record.seconds)
      second.target = schedule.rateOver(second.offset, second.length);
    run.targetRate = schedule.rateOver(0, record.duration);
  }
  for (const MergeInput& input : merged.inputs) {
    PageInput row;
    row.file = input.path;
    if (input.run) {
      row.host = input.run->host;
      row.segment = std::to_string(input.run->segment) + "/" + std::to_string(input.run->segments);
    }
    row.requests = input.requests;
    row.ok = input.ok;
    row.p99 = input.p99 / 1000;
    row.firstSend = firstSendText(input, record.startTime);
    run.inputs.push_back(row);
  }
  return run;
}

void printError(const std::string& line) {
  // File names in the line may hold any byte: it stays one line on a terminal.
  std::string out = "device_login merge: " + quoting::lineSafe(line) + "\n";
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

int runMergeCommand(const MergeOptions& options) {
  Result<std::vector<Threshold>> thresholds = parseThresholds(options.thresholds);
  if (!thresholds.ok()) {
    printError(thresholds.error.message());
    return kExitUsage;
  }
  // The page must not take the place of a log it is made from.
  for (const std::string& file : options.files) {
    if (!options.html.empty() && file_io::sameRegularFile(file.c_str(), options.html.c_str())) {
      printError("--html " + options.html + ": that is " + file + ", one of the logs to merge");
      return kExitUsage;
    }
  }
  Result<MergedRun> merged = mergeLoadLogs(options.files, options.allowPartial);
  if (!merged.ok()) {
    printError(merged.error.message());
    return 2;
  }
  Result<LoadRecord> record = std::move(merged.value.record);
  record.value.protocol = commonField(merged.value, "protocol");
  record.value.batchWindow = commonBatchWindow(merged.value);
  std::string partial =
      merged.value.missing.empty() ? "" : "partial: segments " + merged.value.missing + " missing";
  // A rate is over the run's planned window, or the span the logs cover when they do not
  // say it.
  std::vector<ThresholdVerdict> verdicts =
      evaluateThresholds(thresholds.value, record.value, record.value.duration);
  if (!options.html.empty()) {
    Result<FileDescriptor> file = file_io::createFile(options.html.c_str());
    PageRun run = mergedPageRun(merged.value, record.value, partial);
    Error error = file.ok()
                      ? file_io::writeAll(file.value.get(), loadPage(record.value, run, verdicts))
                      : file.error;
    if (error) {
      printError(options.html + ": " + error.message());
      return 2;
    }
  }
  console::print(
      {options.json
           ? summaryJsonWith(record.value, verdicts,
                             std::string(",\"partial\":") + (partial.empty() ? "false" : "true"))
           : summaryText(record.value) + inputsText(merged.value) + thresholdsText(verdicts) +
                 (partial.empty() ? "" : partial + "\n")});
  std::string cause;
  int status = runStatus(record.value, verdicts, cause);
  if (!cause.empty()) printError(cause);
  return status;
}

}  // namespace

Subcommand addMergeCommand(CLI::App& program) {
  auto options = std::make_shared<MergeOptions>();
  Subcommand command;
  CLI::App* app = program.add_subcommand(
      "merge", "Summary of several load runs' HdrHistogram interval logs together");
  app->add_option("FILE", options->files, "Interval logs written by device_login load --hdr-log")
      ->required();
  app->add_flag("--json", options->json, "Print the summary as one JSON object");
  app->add_option("--html", options->html, "Write a self-contained HTML report to FILE");
  app->add_option("--threshold", options->thresholds,
                  "Fail (exit 3) unless this holds over the merged runs, as for load: "
                  "p99<250ms, avg<10ms, count>=1000, error_rate<0.1%, rate>=950/s; repeatable")
      ->allow_extra_args(false);
  app->add_flag("--allow-partial", options->allowPartial,
                "Merge a run whose segments are not all given, marked partial");
  command.app = app;
  command.run = [options] { return runMergeCommand(*options); };
  return command;
}

}  // namespace device_login
