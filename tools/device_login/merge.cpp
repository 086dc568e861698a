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
#include "text/control_escape.h"
#include "tools/device_login/command.h"
#include "tools/device_login/load_log.h"
#include "tools/device_login/load_page.h"

namespace device_login {
namespace {

struct MergeOptions {
  std::vector<std::string> files;
  bool json = false;
  std::string html;
};

void printError(const std::string& line) {
  // File names in the line may hold any byte: it stays one line on a terminal.
  std::string out = "device_login merge: " + text::escapeControls(line) + "\n";
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

int runMergeCommand(const MergeOptions& options) {
  Result<LoadRecord> record = mergeLoadLogs(options.files);
  if (!record.ok()) {
    printError(record.error.message());
    return 2;
  }
  if (!options.html.empty()) {
    Result<FileDescriptor> file = file_io::createFile(options.html.c_str());
    Error error = file.ok() ? file_io::writeAll(file.value.get(), loadPage(record.value, "merged"))
                            : file.error;
    if (error) {
      printError(options.html + ": " + error.message());
      return 2;
    }
  }
  console::print({options.json ? summaryJson(record.value) : summaryText(record.value)});
  return 0;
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
  command.app = app;
  command.run = [options] { return runMergeCommand(*options); };
  return command;
}

}  // namespace device_login
