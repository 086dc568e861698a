// device_login merge: the summary of several load runs' interval logs together (runs on
// several machines at once, for instance).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sys/console.h"
#include "sys/file_descriptor.h"
#include "sys/file_io.h"
#include "text/quoting.h"
#include "tools/device_login/command.h"
#include "tools/device_login/load_log.h"
#include "tools/device_login/load_page.h"
#include "tools/device_login/load_threshold.h"
#include "tools/device_login/load_verdict.h"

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

// One line per input: where it ran, its segment, its requests, and when its first request
// went out against the run's planned start (flagged when it was late for its due time).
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
    if (input.run && input.run->firstSent >= 0) {
      double sent = input.run->plannedStart + input.run->firstSent - merged.record.startTime;
      out += "  first send " + format("%+.1f", sent * 1000) + " ms";
      double late = input.run->firstSent - input.run->firstDue;
      if (late > kLateStart) out += " (" + format("%.1f", late * 1000) + " ms late)";
    }
    out += "\n";
  }
  return out;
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
  Result<MergedRun> merged = mergeLoadLogs(options.files, options.allowPartial);
  if (!merged.ok()) {
    printError(merged.error.message());
    return 2;
  }
  Result<LoadRecord> record = std::move(merged.value.record);
  std::string partial =
      merged.value.missing.empty() ? "" : "partial: segments " + merged.value.missing + " missing";
  // A rate is over the run's planned window, or the span the logs cover when they do not
  // say it.
  std::vector<ThresholdVerdict> verdicts =
      evaluateThresholds(thresholds.value, record.value, record.value.duration);
  if (!options.html.empty()) {
    Result<FileDescriptor> file = file_io::createFile(options.html.c_str());
    Error error = file.ok() ? file_io::writeAll(file.value.get(),
                                                loadPage(record.value, "merged", verdicts, partial))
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
                  "Fail (exit 3) unless this holds over the merged runs: p99<250ms, "
                  "error_rate<0.1%, rate>=950/s; repeatable")
      ->allow_extra_args(false);
  app->add_flag("--allow-partial", options->allowPartial,
                "Merge a run whose segments are not all given, marked partial");
  command.app = app;
  command.run = [options] { return runMergeCommand(*options); };
  return command;
}

}  // namespace device_login
