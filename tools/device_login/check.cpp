// device_login check: drives a device-login server through every scenario of the conformance
// check (or those --only and --skip choose) and reports a table (or JSON; JUnit XML, a
// Markdown summary and GitHub Actions commands beside it). Exit status 0 when no scenario
// failed, 1 when one did (or warned, under --strict), 2 when the check could not run (among
// other causes, a server to which no connection could be made). A check that could not run
// still writes each report it was asked for, saying so, after the one line on standard error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "net/url.h"
#include "scripts/shared_secret.h"
#include "scripts/test_device_login.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "text/quoting.h"
#include "tools/device_login/check/check_session.h"
#include "tools/device_login/check/github_report.h"
#include "tools/device_login/check/json_report.h"
#include "tools/device_login/check/junit_report.h"
#include "tools/device_login/check/markdown_report.h"
#include "tools/device_login/check/report_file.h"
#include "tools/device_login/check/run_check.h"
#include "tools/device_login/check/scenario_selection.h"
#include "tools/device_login/check/table_report.h"
#include "tools/device_login/command.h"
#include "tools/device_login/option_validators.h"
#include "tools/device_login/request_options.h"

namespace device_login {

namespace {

// Whether two names lead to one place, also when nothing is there yet (./a and a; a link to
// the folder and the folder).
bool samePath(const std::string& a, const std::string& b) {
  std::error_code failedA;
  std::error_code failedB;
  std::filesystem::path pathA =
      std::filesystem::weakly_canonical(std::filesystem::absolute(a, failedA), failedA);
  std::filesystem::path pathB =
      std::filesystem::weakly_canonical(std::filesystem::absolute(b, failedB), failedB);
  return failedA || failedB ? a == b : pathA == pathB;
}

constexpr int kExitCannotRun = 2;

struct CheckOptions {
  RequestOptions request;
  bool strict = false;
  int certWarnDays = 21;
  std::string junitFile;
  bool json = false;
  bool github = false;
  std::string markdownFile;
  check::Selection selection;
};

void printError(const std::string& line) {
  // URLs and file names in the line may hold any byte: it stays one line on a terminal.
  std::string out = "device_login check: " + quoting::lineSafe(line) + "\n";
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

// On a terminal, one status line on standard error that each scenario overwrites.
class ProgressLine {
 public:
  ProgressLine() : shown_(::isatty(STDERR_FILENO) == 1) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) static_cast<void>(file_io::writeAll(STDERR_FILENO, "\r\033[K"));
  }

  void show(const check::Scenario& scenario, int done, int total) const {
    if (!shown_) return;
    std::string line = "\r\033[K[" + std::to_string(done + 1) + "/" + std::to_string(total) + "] " +
                       std::string(scenario.id) + " " + std::string(scenario.title) + " ...";
    static_cast<void>(file_io::writeAll(STDERR_FILENO, line));
  }

 private:
  bool shown_;
};

// Where the check goes and with what: the request options.
Result<check::Target> checkTarget(const RequestOptions& options) {
  Result<transport::Settings> transport = transportSettings(options);
  if (!transport.ok()) return transport.error;
  if (options.insecure) printError("warning: --insecure: the server's certificate is not checked");
  check::Target target;
  target.baseUrl = options.url;
  target.loginPath = options.path;
  target.userAgent = "device_login/" DLT_VERSION;
  target.identifier = options.identifier;
  target.deviceUserAgent = options.deviceUserAgent;
  target.loginType = options.loginType;
  target.appId = options.appId;
  target.extraHeaders = extraHeaders(options);
  target.transport = std::move(transport.value);
  target.http2 = http2Settings(options);
  return target;
}

// The reports of one run: the report files (--junit, --markdown) and what standard output
// carries besides the table (--json, --github). Files are opened before the check sends
// anything and written whole at its end, whether it ran or not.
class Reports {
 public:
  explicit Reports(const CheckOptions& options)
      : options_(options),
        url_(url::withoutPassword(options.request.url + options.request.path)),
        started_(std::chrono::steady_clock::now()) {}

  // Opens the files the options name; false (and one line printed, and the reports of a
  // check that could not run written to those already open) when one cannot be made.
  bool openFiles() {
    return open("--junit", options_.junitFile, junit_) &&
           open("--markdown", options_.markdownFile, markdown_);
  }

  // Ends a check that could not run: `line` on standard error, then each report says so
  // (--json and --github on standard output, the files); exit status 2. A CI job then finds
  // a report with the cause rather than none, or an empty one.
  int couldNotRun(const std::string& line) {
    printError(line);
    std::string why = line.starts_with("could not run: ") ? line : "could not run: " + line;
    if (options_.json) console::print({check::jsonCouldNotRun(url_, why, options_.strict)});
    if (options_.github) console::print({check::githubCouldNotRun(why)});
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    commit("--junit", options_.junitFile, junit_, check::junitCouldNotRun(url_, why, elapsed));
    commit("--markdown", options_.markdownFile, markdown_, check::markdownCouldNotRun(url_, why));
    return kExitCannotRun;
  }

  // Prints and writes the results; the exit status they give, or 2 when a file could not be
  // written.
  int finish(const std::vector<check::ScenarioResult>& results) {
    if (options_.json) {
      console::print({check::jsonReport(url_, results, options_.strict)});
    } else {
      console::print({check::tableReport(url_, results)});
    }
    if (options_.github) console::print({check::githubCommands(results)});
    bool junitWritten = commit("--junit", options_.junitFile, junit_,
                               check::junitReport(url_, results, options_.strict));
    bool markdownWritten = commit("--markdown", options_.markdownFile, markdown_,
                                  check::markdownReport(url_, results));
    if (!junitWritten || !markdownWritten) return kExitCannotRun;
    return check::exitStatus(results, options_.strict);
  }

 private:
  bool open(const char* option, const std::string& path, check::ReportFile& file) {
    if (path.empty()) return true;
    if (Error error = file.open(path)) {
      couldNotRun(std::string(option) + " " + path + ": " + error.message());
      return false;
    }
    return true;
  }

  // Writes an open file; false (and one line printed) when that fails.
  static bool commit(const char* option, const std::string& path, check::ReportFile& file,
                     std::string_view content) {
    if (!file.isOpen()) return true;
    if (Error error = file.commit(content)) {
      printError(std::string(option) + " " + path + ": " + error.message());
      return false;
    }
    return true;
  }

  const CheckOptions& options_;
  std::string url_;  // the login URL, its password hidden
  std::chrono::steady_clock::time_point started_;
  check::ReportFile junit_;
  check::ReportFile markdown_;
};

int runCheckCommand(const CheckOptions& options) {
  Reports reports(options);
  if (!reports.openFiles()) return kExitCannotRun;
  Result<std::string> secret = secret::readSharedSecret();
  if (!secret.ok()) return reports.couldNotRun(secret.error.message());

  Result<check::Target> target = checkTarget(options.request);
  if (!target.ok()) {
    if (target.error.kind() != ErrorKind::usage) return reports.couldNotRun(target.error.message());
    printError(target.error.message());
    return kExitUsage;  // no report: the command line is wrong, nothing was tried
  }
  check::Limits limits;
  limits.scenario = timeout(options.request);
  limits.certificateWarnDays = options.certWarnDays;
  check::CheckSession session(target.value, std::move(secret.value), limits);
  check::CheckRun run;
  {
    ProgressLine progress;
    run = check::runCheck(session, options.selection,
                          [&progress](const check::Scenario& scenario, int done, int total) {
                            progress.show(scenario, done, total);
                          });
  }
  if (!run.unreachable.empty()) return reports.couldNotRun("could not run: " + run.unreachable);
  return reports.finish(run.results);
}

// The base URL without trailing slashes, checked together with the path.
std::string checkUrl(RequestOptions& options) {
  while (options.url.size() > 1 && options.url.back() == '/') options.url.pop_back();
  if (options.path.empty() || options.path.front() != '/') {
    return "--path: must start with \"/\", got \"" + options.path + "\"";
  }
  Result<url::HttpUrl> target = parseLoginUrl(options);
  return target.ok() ? std::string() : target.error.message();
}

}  // namespace

Subcommand addCheckCommand(CLI::App& program) {
  auto options = std::make_shared<CheckOptions>();
  Subcommand command;
  command.app = program.add_subcommand(
      "check", "Drive a device-login server through the conformance scenarios");
  CLI::App& app = *command.app;
  addRequestOptions(app, options->request);
  app.add_flag("--strict", options->strict, "Count a warning as a failure");
  app.add_option("--cert-warn-days", options->certWarnDays,
                 "With an https URL, warn when the server's certificate ends within fewer than N "
                 "days (default 21)")
      ->option_text("N")
      ->check(between(0, 36500));
  app.add_option("--junit", options->junitFile, "Also write the results as JUnit XML to FILE")
      ->option_text("FILE");
  CLI::Option* json = app.add_flag("--json", options->json,
                                   "Print the results as one JSON object instead of a table");
  app.add_flag("--github", options->github,
               "After the table, print a GitHub Actions error or warning command for each FAIL "
               "and WARN")
      ->excludes(json);
  app.add_option("--markdown", options->markdownFile,
                 "Also write the results as a Markdown job summary to FILE")
      ->option_text("FILE");
  app.add_option("--skip", options->selection.skip,
                 "Leave scenario ID (as the table shows it, e.g. T2) out of the check; it shows "
                 "as SKIP (repeatable)")
      ->option_text("ID")
      ->allow_extra_args(false);
  app.add_option("--only", options->selection.only,
                 "Run scenario ID and leave the others out, as SKIP (repeatable)")
      ->option_text("ID")
      ->allow_extra_args(false);
  app.callback([options] {
    std::string problem = checkUrl(options->request);
    if (problem.empty()) problem = check::unknownScenarioIds("--skip", options->selection.skip);
    if (problem.empty()) problem = check::unknownScenarioIds("--only", options->selection.only);
    if (problem.empty()) problem = check::nothingSelected(options->selection);
    // Both in one file, the Markdown summary would replace the JUnit report.
    const std::string& junit = options->junitFile;
    const std::string& markdown = options->markdownFile;
    if (problem.empty() && !junit.empty() && !markdown.empty() &&
        (samePath(junit, markdown) || file_io::sameRegularFile(junit.c_str(), markdown.c_str()))) {
      problem = "--markdown " + markdown + ": the same file as --junit";
    }
    if (!problem.empty()) throw CLI::ValidationError(problem);
  });
  command.run = [options] { return runCheckCommand(*options); };
  return command;
}

}  // namespace device_login
