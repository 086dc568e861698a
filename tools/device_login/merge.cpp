// device_login merge: the summary of several load runs' interval logs together (runs on
// several machines at once, for instance).
#include <unistd.h>

#include <CLI/CLI.hpp>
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
};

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
  Result<LoadRecord> record = mergeLoadLogs(options.files);
  if (!record.ok()) {
    printError(record.error.message());
    return 2;
  }
  // The merged logs know whole intervals only: a rate is over the span they cover.
  std::vector<ThresholdVerdict> verdicts =
      evaluateThresholds(thresholds.value, record.value, record.value.duration);
  if (!options.html.empty()) {
    Result<FileDescriptor> file = file_io::createFile(options.html.c_str());
    Error error =
        file.ok() ? file_io::writeAll(file.value.get(), loadPage(record.value, "merged", verdicts))
                  : file.error;
    if (error) {
      printError(options.html + ": " + error.message());
      return 2;
    }
  }
  console::print({options.json ? summaryJsonWith(record.value, verdicts, "")
                               : summaryText(record.value) + thresholdsText(verdicts)});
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
  command.app = app;
  command.run = [options] { return runMergeCommand(*options); };
  return command;
}

}  // namespace device_login
