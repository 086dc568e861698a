// device_login login: the login exchange and report of test_device_login (the same code,
// scripts/test_device_login.h) against any server, with run values from options, the wire
// view on standard error (-v), stage timings (--timing) and a JSON rendering (--json).
// Exit status: 0 token obtained, 1 login refused, 2 any other outcome, 64 usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripts/test_device_login.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "text/json_stream_writer.h"
#include "text/quoting.h"
#include "tools/device_login/command.h"
#include "tools/device_login/option_validators.h"
#include "tools/device_login/request_options.h"

namespace device_login {
namespace {

struct LoginOptions {
  RequestOptions request;
  int maxRedirects = login::RunValues().maxRedirects;
  bool verbose = false;
  bool timing = false;
  bool json = false;
};

void printError(const std::string& line) {
  static_cast<void>(
      file_io::writeAll(STDERR_FILENO, "device_login login: " + quoting::lineSafe(line) + "\n"));
}

// One head of the wire view on standard error, each line behind `prefix`, in one write.
// Request heads end their lines with CRLF, reply heads (as the parser keeps them) with LF.
void showHead(std::string_view head, std::string_view prefix) {
  std::string out;
  out.reserve(head.size() + head.size() / 8 + 16);
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += prefix;
    out += quoting::lineSafe(line);  // a reply head comes from the server
    out += '\n';
  }
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

double milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The stages in the order they happen, as --timing names them and --json keys them.
struct Stage {
  std::string_view label;
  std::string_view key;
  std::chrono::nanoseconds http::Timings::*field;
};
constexpr Stage kStages[] = {
    {"name lookup:", "resolve", &http::Timings::resolve},
    {"connect:", "connect", &http::Timings::connect},
    {"TLS handshake:", "tls", &http::Timings::tls},
    {"request sent:", "send", &http::Timings::send},
    {"first reply byte:", "first_byte", &http::Timings::firstByte},
    {"body complete:", "body", &http::Timings::body},
    {"total:", "total", &http::Timings::total},
};

// "first reply byte: 1.402 ms" lines after the report.
void printTimings(const http::Timings& timings) {
  std::string out;
  for (const Stage& stage : kStages) {
    char value[48];
    std::snprintf(value, sizeof value, "%.3f ms\n", milliseconds(timings.*stage.field));
    out += stage.label;
    out.append(19 - stage.label.size(), ' ');
    out += value;
  }
  console::print({out});
}

// The one JSON object of --json.
std::string jsonReport(const login::RunResult& result) {
  json::StreamWriter out;
  out.beginObject().key("outcome").string(login::outcomeName(result.outcome));
  if (result.status) out.key("status").integer(*result.status);
  if (result.code) out.key("code").integer(*result.code);
  if (result.message) out.key("message").string(*result.message);
  if (result.token) out.key("token").string(*result.token);
  if (result.error) {
    out.key("error").string(result.error.message());
    out.key("error_kind").string(kindName(result.error.kind()));
  }
  if (!result.trace.httpVersion.empty()) out.key("http_version").string(result.trace.httpVersion);
  out.key("redirects").beginArray();
  for (const std::string& url : result.trace.redirects) out.string(url);
  out.endArray();
  out.key("timings_ms").beginObject();
  for (const Stage& stage : kStages) {
    out.key(stage.key).number(milliseconds(result.trace.timings.*stage.field), 3);
  }
  out.endObject().endObject();
  return out.text();
}

// The run's values from the options.
login::RunValues runValues(const LoginOptions& options, transport::Settings transport) {
  const RequestOptions& request = options.request;
  login::RunValues values;
  values.baseUrl = request.url;
  values.path = request.path;
  values.identifier = numberedIdentifier(request.identifier, 1);
  values.deviceUserAgent = request.deviceUserAgent;
  values.loginType = request.loginType;
  values.appId = request.appId;
  values.timeout = timeout(request);
  values.maxRedirects = options.maxRedirects;
  values.extraHeaders = extraHeaders(request);
  values.httpUserAgent = "device_login/" DLT_VERSION;
  values.transport = std::move(transport);
  values.http2 = http2Settings(request);
  return values;
}

int runLoginCommand(const LoginOptions& options) {
  const RequestOptions& request = options.request;
  // The URL is checked before anything is sealed.
  if (Result<url::HttpUrl> target = parseLoginUrl(request); !target.ok()) {
    printError(target.error.message());
    return kExitUsage;
  }
  Result<transport::Settings> transport = transportSettings(request);
  if (!transport.ok()) {
    printError(transport.error.message());
    return transport.error.kind() == ErrorKind::usage ? kExitUsage : 2;
  }
  login::RunValues values = runValues(options, std::move(transport.value));
  if (request.insecure) printError("warning: --insecure: the server's certificate is not checked");

  login::RunSettings settings;
  settings.rendering = options.json ? login::Rendering::silent : login::Rendering::console;
  if (options.verbose) {
    settings.onRequestHead = [](std::string_view head) { showHead(head, "> "); };
    settings.onReplyHead = [](std::string_view head) { showHead(head, "< "); };
  }
  login::RunResult result = login::runLogin(values, settings);
  if (options.json) {
    console::print({jsonReport(result), "\n"});
  } else if (options.timing) {
    printTimings(result.trace.timings);
  }
  return login::exitStatus(result.outcome);
}

}  // namespace

Subcommand addLoginCommand(CLI::App& program) {
  auto options = std::make_shared<LoginOptions>();
  CLI::App* app = program.add_subcommand(
      "login", "One login exchange with its report, as test_device_login does, against any server");
  addRequestOptions(*app, options->request);
  app->add_option("--max-redirects", options->maxRedirects,
                  "The Nth redirect reply fails the exchange")
      ->capture_default_str()
      ->check(between(1, 1000000));
  app->add_flag("-v,--verbose", options->verbose,
                "Request and reply heads of every hop on standard error");
  app->add_flag("--timing", options->timing, "Time of each stage after the report");
  app->add_flag("--json", options->json,
                "One JSON object on standard output instead of the report");
  Subcommand command;
  command.app = app;
  command.run = [options] { return runLoginCommand(*options); };
  return command;
}

}  // namespace device_login
