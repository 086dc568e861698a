// device_login load: sustained login traffic against a server, with latency measured from
// the moment each request was due. See tools/device_login/load_engine.h for the engine.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "net/deadline.h"
#include "net/proxy.h"
#include "net/resolve.h"
#include "net/url.h"
#include "scripts/shared_secret.h"
#include "sys/console.h"
#include "sys/file_descriptor.h"
#include "sys/file_io.h"
#include "text/control_escape.h"
#include "tools/device_login/command.h"
#include "tools/device_login/load_engine.h"
#include "tools/device_login/load_log.h"
#include "tools/device_login/load_page.h"
#include "tools/device_login/load_record.h"
#include "tools/device_login/number_checks.h"
#include "tools/device_login/request_options.h"

namespace device_login {
namespace {

constexpr int kExitFailure = 2;

struct LoadOptions {
  RequestOptions request;
  double rate = 0;
  int connections = 16;
  double duration = 0;
  std::uint64_t requests = 0;
  int threads = 1;
  bool json = false;
  std::string hdrLog;
  std::string html;
};

void printError(const std::string& line) {
  // URLs and file names in the line may hold any byte: it stays one line on a terminal.
  std::string out = "device_login load: " + text::escapeControls(line) + "\n";
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

std::string describe(const LoadOptions& options) {
  std::string out = "url=" + url::withoutPassword(loginUrlText(options.request));
  if (options.rate > 0) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", options.rate);
    out += std::string(" rate=") + rate;
  } else {
    out += " closed-loop";
  }
  out += " connections=" + std::to_string(options.connections) +
         " threads=" + std::to_string(options.threads);
  return out;
}

// Every address of the target's host, in the resolver's order.
Error resolveAddresses(LoadSettings& settings, const std::vector<resolve::Override>& overrides) {
  const url::HttpUrl& target = settings.target;
  Result<resolve::AddrInfoList> addresses =
      resolve::resolveHost(resolve::connectHost(overrides, target.host, target.port), target.port,
                           Deadline(settings.timeout));
  if (!addresses.ok()) return addresses.error;
  for (const addrinfo* a = addresses.value.get(); a != nullptr; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof address));
    settings.addresses.push_back(address);
  }
  return Error();
}

// The load connects to the server itself: a proxy that the options or the environment
// choose for the target is an error rather than silently bypassed.
Error refuseProxy(const transport::Settings& transport, const url::HttpUrl& target) {
  Result<std::optional<proxy::Proxy>> through = proxy::choose(transport.proxies, target);
  if (!through.ok()) return through.error;
  if (!through.value) return Error();
  return Error(ErrorKind::usage,
               "--proxy: load connects to the server directly and cannot use "
               "the proxy " +
                   through.value->hostPort + "; --noproxy '*' or --proxy \"\" to go without it");
}

// The run's settings: the options, the target, its TLS context and its addresses.
Result<LoadSettings> loadSettings(const LoadOptions& options, const url::HttpUrl& target,
                                  std::string secret) {
  const RequestOptions& request = options.request;
  Result<transport::Settings> transport = transportSettings(request);
  if (!transport.ok()) return transport.error;
  if (Error error = refuseProxy(transport.value, target)) return error;
  LoadSettings settings;
  if (target.https) {
    Result<tls::Context> context = tls::Context::create(transport.value.tls);
    if (!context.ok()) return context.error;
    settings.tls = std::move(context.value);
    if (request.insecure)
      printError("warning: --insecure: the server's certificate is not checked");
  }
  settings.fields.identifier = request.identifier;
  settings.fields.deviceUserAgent = request.deviceUserAgent;
  settings.fields.loginType = request.loginType;
  settings.fields.appId = request.appId;
  settings.fields.extraHeaders = extraHeaders(request);
  settings.target = target;
  settings.secret = std::move(secret);
  settings.userAgent = "device_login/" DLT_VERSION;
  settings.rate = options.rate;
  settings.connections = options.connections;
  settings.threads = std::min(options.threads, options.connections);
  settings.requests = options.requests;
  if (options.requests == 0) {
    settings.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::llround((options.duration > 0 ? options.duration : 10) * 1e9)));
  }
  settings.timeout = timeout(request);
  if (Error error = resolveAddresses(settings, transport.value.overrides)) return error;
  return settings;
}

// The run's page (--html), written once the run has ended.
Error writeLoadPage(const LoadOptions& options, const LoadRecord& record) {
  Result<FileDescriptor> file = file_io::createFile(options.html.c_str());
  Error error = file.ok() ? file_io::writeAll(file.value.get(), loadPage(record, describe(options)))
                          : file.error;
  return error ? error.prefixed(options.html + ": ") : Error();
}

int runLoadCommand(const LoadOptions& options) {
  Result<url::HttpUrl> target = parseLoginUrl(options.request);
  if (!target.ok()) {
    printError(target.error.message());
    return kExitUsage;
  }
  Result<std::string> secret = secret::readSharedSecret();
  if (!secret.ok()) {
    printError(secret.error.message());
    return kExitFailure;
  }

  Result<LoadSettings> settings = loadSettings(options, target.value, std::move(secret.value));
  if (!settings.ok()) {
    printError(settings.error.message());
    return settings.error.kind() == ErrorKind::usage ? kExitUsage : kExitFailure;
  }

  std::optional<FileDescriptor> log;
  std::string logError;
  if (!options.hdrLog.empty()) {
    Result<FileDescriptor> file = file_io::createFile(options.hdrLog.c_str());
    if (!file.ok()) {
      printError(options.hdrLog + ": " + file.error.message());
      return kExitFailure;
    }
    log = std::move(file.value);
  }
  bool progress = ::isatty(STDERR_FILENO) == 1;
  LoadRecord record;
  bool headerWritten = false;
  auto writeLog = [&](const std::string& text) {
    if (!log || !logError.empty()) return;
    if (Error error = file_io::writeAll(log->get(), text))
      logError = options.hdrLog + ": " + error.message();
  };
  Result<LoadTotals> totals = runLoad(settings.value, [&](const LoadInterval& interval) {
    if (!headerWritten) {
      // The start time is known once the run has begun: it is the base of every interval.
      headerWritten = true;
      writeLog(loadLogHeader(interval.runStartTime, describe(options)));
    }
    writeLog(loadLogInterval(interval));
    record.add(interval);
    if (progress) {
      std::string line = progressLine(record, record.seconds.back());
      static_cast<void>(file_io::writeAll(STDERR_FILENO, line));
    }
  });
  if (!totals.ok()) {
    printError(totals.error.message());
    return kExitFailure;
  }
  record.startTime = totals.value.startTime;
  record.duration = totals.value.duration;
  if (!logError.empty()) {
    printError(logError);
    return kExitFailure;
  }
  if (!options.html.empty()) {
    if (Error error = writeLoadPage(options, record)) {
      printError(error.message());
      return kExitFailure;
    }
  }
  console::print({options.json ? summaryJson(record) : summaryText(record)});
  return 0;
}

}  // namespace

Subcommand addLoadCommand(CLI::App& program) {
  auto options = std::make_shared<LoadOptions>();
  Subcommand command;
  CLI::App* app = program.add_subcommand(
      "load",
      "Sustained login traffic against a server, with latency from each request's due time");
  addRequestOptions(*app, options->request);
  app->add_option("--rate", options->rate,
                  "Requests per second, due at a constant rate (open loop); without it each "
                  "connection sends its next request when the last reply is complete")
      ->check(aboveZero());
  app->add_option("--connections", options->connections, "Connections to the server")
      ->capture_default_str()
      ->check(between(1, 100000));
  CLI::Option* duration =
      app->add_option("--duration", options->duration, "Seconds to run (default 10)")
          ->check(aboveZero());
  app->add_option("--requests", options->requests, "Requests to send, instead of a duration")
      ->check(between(1, std::int64_t{1} << 40))
      ->excludes(duration);
  app->add_option("--threads", options->threads, "Threads, each with its own event loop")
      ->capture_default_str()
      ->check(between(1, 256));
  app->add_flag("--json", options->json, "Print the summary as one JSON object");
  app->add_option("--hdr-log", options->hdrLog,
                  "Write the latencies (microseconds) to FILE as an HdrHistogram interval log");
  app->add_option("--html", options->html, "Write a self-contained HTML report to FILE");
  command.app = app;
  command.run = [options] { return runLoadCommand(*options); };
  return command;
}

}  // namespace device_login
