// device_login load: sustained login traffic against a server, with latency measured from
// the moment each request was due. See tools/device_login/load/engine.h for the engine.
#include "tools/device_login/command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "net/deadline.h"
#include "net/metrics_endpoint.h"
#include "net/proxy.h"
#include "net/resolve.h"
#include "net/url.h"
#include "scripts/envelope_cipher.h"
#include "scripts/shared_secret.h"
#include "sys/console.h"
#include "sys/file_descriptor.h"
#include "sys/file_io.h"
#include "sys/interrupt.h"
#include "sys/open_file_limit.h"
#include "text/quoting.h"
#include "tools/device_login/load/engine.h"
#include "tools/device_login/load/log.h"
#include "tools/device_login/load/metrics.h"
#include "tools/device_login/load/page.h"
#include "tools/device_login/load/progress.h"
#include "tools/device_login/load/protocol.h"
#include "tools/device_login/load/record.h"
#include "tools/device_login/load/run.h"
#include "tools/device_login/load/schedule.h"
#include "tools/device_login/load/settings.h"
#include "tools/device_login/load/threshold.h"
#include "tools/device_login/load/verdict.h"
#include "tools/device_login/option_validators.h"
#include "tools/device_login/request_options.h"

namespace device_login {
namespace {

constexpr int kExitFailure = kLoadCouldNotRun;

struct LoadOptions {
  RequestOptions request;
  double rate = 0;
  double batchWindow = 0;  // seconds; 0: each request at its own due time
  int connections = 16;
  int streams = 100;
  double duration = 0;
  std::uint64_t requests = 0;
  int threads = 1;
  std::uint64_t maxBody = std::uint64_t{1} << 20;
  bool json = false;
  std::string hdrLog;
  std::string html;
  std::vector<std::string> thresholds;
  std::string stages;
  std::string segment;
  std::string startAt;
  std::string runId;
  std::string metricsListen;  // ADDRESS:PORT, or empty
};

// The schedule's options, checked: the stages, this generator's segment and the start.
struct SchedulePlan {
  std::vector<RampStage> stages;
  std::uint64_t segment = 0;
  std::uint64_t segments = 1;
  std::int64_t startAt = 0;  // Unix nanoseconds; 0: at once
  RunSchedule schedule;      // of the rate or stages, and this generator's segment
};

// The highest rate one generator takes (requests per second).
constexpr double kMostRatePerGenerator = 1'000'000;

// The largest --rate and --duration that read (requests per second, seconds): far past any
// run, yet small enough that nothing overflows when it is scaled.
constexpr double kMostRate = 1e15;
constexpr double kMostSeconds = 1e15;

// A start more than this far in the past is refused rather than caught up with.
constexpr std::int64_t kStartAtTolerance = 1'000'000'000;

Result<SchedulePlan> schedulePlan(const LoadOptions& options) {
  SchedulePlan plan;
  if (!options.stages.empty()) {
    Result<std::vector<RampStage>> stages = parseStages(options.stages);
    if (!stages.ok()) return stages.error;
    plan.stages = std::move(stages.value);
  }
  ScheduleSettings arrivals;
  arrivals.rate = options.rate;
  arrivals.stages = plan.stages;
  plan.schedule = RunSchedule(arrivals);
  if (options.batchWindow > 0 && !plan.schedule.openLoop()) {
    return Error(ErrorKind::usage, "--batch-window needs --rate or --stages (an open loop)");
  }
  if (!options.segment.empty()) {
    if (!plan.schedule.openLoop()) {
      return Error(ErrorKind::usage, "--segment needs --rate or --stages (an open loop)");
    }
    if (Error error = parseSegment(options.segment, std::getenv("JOB_COMPLETION_INDEX"),
                                   plan.segment, plan.segments)) {
      return error;
    }
    plan.schedule = plan.schedule.stripe(plan.segment, plan.segments);
  }
  // Due requests wait in memory until a connection takes them or their timeout ends them;
  // a rate far past what one process sends (a typo such as 1e9) would fill the memory.
  double peak = options.rate;
  for (const RampStage& stage : plan.stages) peak = std::max(peak, stage.rate);
  if (peak / static_cast<double>(plan.segments) > kMostRatePerGenerator) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f requests per second for this generator, at most %.0f",
                  peak / static_cast<double>(plan.segments), kMostRatePerGenerator);
    return Error(ErrorKind::usage, std::string(options.stages.empty() ? "--rate" : "--stages") +
                                       ": " + text +
                                       " (spread the run over generators with --segment)");
  }
  if (!options.startAt.empty()) {
    Result<std::int64_t> at = parseStartAt(options.startAt);
    if (!at.ok()) return at.error;
    std::int64_t late = unixNanosNow() - at.value;
    if (late > kStartAtTolerance) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(late) / 1e9);
      return Error(ErrorKind::usage,
                   "--start-at " + options.startAt + ": " + seconds + " s in the past");
    }
    plan.startAt = at.value;
  }
  if (!options.runId.empty()) {
    if (Error error = checkRunId(options.runId)) return error;
  }
  return plan;
}

// The schedule in words, the same on every generator of a run: "rate=100 duration=60",
// "stages=30s:100,60s:1000,30s:0", "rate=100 requests=5000" or "closed-loop requests=50".
std::string scheduleText(const LoadOptions& options) {
  char number[64];
  std::string out;
  if (!options.stages.empty()) return "stages=" + options.stages;
  if (options.rate > 0) {
    std::snprintf(number, sizeof number, "%g", options.rate);
    out = std::string("rate=") + number;
  } else {
    out = "closed-loop";
  }
  if (options.requests > 0) return out + " requests=" + std::to_string(options.requests);
  std::snprintf(number, sizeof number, "%g", options.duration > 0 ? options.duration : 10);
  return out + " duration=" + number;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

void printError(const std::string& line) {
  // URLs and file names in the line may hold any byte: it stays one line on a terminal.
  std::string out = "device_login load: " + quoting::lineSafe(line) + "\n";
  static_cast<void>(file_io::writeAll(STDERR_FILENO, out));
}

std::string describe(const LoadOptions& options, bool http2) {
  std::string out = "url=" + url::withoutPassword(loginUrlText(options.request));
  if (!options.stages.empty()) {
    out += " stages=" + options.stages;
  } else if (options.rate > 0) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", options.rate);
    out += std::string(" rate=") + rate;
  } else {
    out += " closed-loop";
  }
  if (options.batchWindow > 0) {
    char window[64];
    std::snprintf(window, sizeof window, "%g", options.batchWindow);
    out += std::string(" batch-window=") + window;
  }
  out += " connections=" + std::to_string(options.connections);
  out += http2 ? " protocol=HTTP/2 streams=" + std::to_string(options.streams)
               : std::string(" protocol=HTTP/1.1");
  out += " threads=" + std::to_string(options.threads);
  return out;
}

// Every address of the first hop (the proxy, or else the target's host), in the resolver's
// order. --resolve applies to either.
Error resolveAddresses(LoadSettings& settings, const std::vector<resolve::Override>& overrides) {
  const std::string& host =
      settings.target.proxy ? settings.target.proxy->host : settings.target.url.host;
  std::uint16_t port =
      settings.target.proxy ? settings.target.proxy->port : settings.target.url.port;
  Result<resolve::AddrInfoList> addresses = resolve::resolveHost(
      resolve::connectHost(overrides, host, port), port, Deadline(settings.request.timeout));
  if (!addresses.ok())
    return settings.target.proxy ? addresses.error.prefixed("proxy: ") : addresses.error;
  for (const addrinfo* a = addresses.value.get(); a != nullptr; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof address));
    settings.target.addresses.push_back(address);
  }
  return Error();
}

// The run's settings: the options, the target, its TLS context and its addresses.
Result<LoadSettings> loadSettings(const LoadOptions& options, const SchedulePlan& plan,
                                  const url::HttpUrl& target, std::string secret) {
  const RequestOptions& request = options.request;
  Result<transport::Settings> transport = transportSettings(request);
  if (!transport.ok()) return transport.error;
  LoadSettings settings;
  // The proxy as login would take it: none for this machine or what --noproxy names.
  Result<std::optional<proxy::Proxy>> through = proxy::choose(transport.value.proxies, target);
  if (!through.ok()) return through.error;
  settings.target.proxy = std::move(through.value);
  Result<bool> http2 =
      loadSpeaksHttp2(request, target, transport.value, settings.target.proxy.has_value());
  if (!http2.ok()) return http2.error;
  settings.shape.http2 = http2.value;
  settings.shape.streams = options.streams;
  if (target.https) {
    transport.value.tls.offerHttp2 = settings.shape.http2;
    Result<tls::Context> context = tls::Context::create(transport.value.tls);
    if (!context.ok()) return context.error;
    settings.target.tls = std::move(context.value);
    if (request.insecure)
      printError("warning: --insecure: the server's certificate is not checked");
  }
  settings.request.fields.identifier = request.identifier;
  settings.request.fields.deviceUserAgent = request.deviceUserAgent;
  settings.request.fields.loginType = request.loginType;
  settings.request.fields.appId = request.appId;
  settings.request.fields.extraHeaders = extraHeaders(request);
  settings.target.url = target;
  settings.request.secret = std::move(secret);
  settings.request.userAgent = "device_login/" DLT_VERSION;
  settings.schedule.rate = options.rate;
  settings.schedule.batchWindow =
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(options.batchWindow * 1e9)));
  settings.shape.connections = options.connections;
  settings.shape.threads = std::min(options.threads, options.connections);
  settings.schedule.requests = options.requests;
  settings.schedule.stages = plan.stages;
  settings.schedule.segment = plan.segment;
  settings.schedule.segments = plan.segments;
  settings.schedule.startAt = plan.startAt;
  if (!plan.stages.empty()) {
    settings.schedule.duration = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::llround(plan.schedule.length() * 1e9)));
  } else if (options.requests == 0) {
    settings.schedule.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::llround((options.duration > 0 ? options.duration : 10) * 1e9)));
  }
  settings.request.timeout = timeout(request);
  settings.request.maxBody = options.maxBody;
  settings.stopFd = interrupt::interruptFd();
  if (Error error = resolveAddresses(settings, transport.value.overrides)) return error;
  return settings;
}

// Open files a run needs beside its connections and each thread's event loop: the standard
// streams, the output files, the interrupt descriptor, the metrics listener and its
// clients, and what the TLS and name libraries open.
constexpr std::uint64_t kSpareOpenFiles = 32;

// Every connection is a socket: a run whose connections cannot all be open at once would
// fail some of them all along. The soft limit is raised when the hard one allows; beyond
// that the run is refused before it starts.
Error checkOpenFiles(const LoadSettings& settings) {
  std::uint64_t spare = static_cast<std::uint64_t>(settings.shape.threads) + kSpareOpenFiles;
  std::uint64_t needed = static_cast<std::uint64_t>(settings.shape.connections) + spare;
  Result<std::uint64_t> limit = open_file_limit::raiseTo(needed);
  if (!limit.ok()) return limit.error;
  if (limit.value >= needed) return Error();
  std::string fewer = limit.value > spare ? ", or use at most " +
                                                std::to_string(limit.value - spare) + " connections"
                                          : "";
  return Error(ErrorKind::io, "--connections " + std::to_string(settings.shape.connections) +
                                  " needs " + std::to_string(needed) +
                                  " open files, but the limit is " + std::to_string(limit.value) +
                                  " (ulimit -n): raise it" + fewer);
}

// The seconds after the start when the run was stopped, as "2.5".
std::string stoppedAfter(const LoadTotals& totals) {
  char after[32];
  std::snprintf(after, sizeof after, "%.1f", totals.stoppedAfter);
  return after;
}

// "interrupted after 2.5 s" for a run that was, else "".
std::string interruptedNote(const LoadTotals& totals) {
  return totals.stopped ? "interrupted after " + stoppedAfter(totals) + " s" : "";
}

// The files a run writes, created before its first request so that a name that cannot be
// written ends the run before it starts.
struct OutputFiles {
  std::optional<FileDescriptor> log;   // --hdr-log
  std::optional<FileDescriptor> page;  // --html
};

Result<OutputFiles> openOutputFiles(const LoadOptions& options) {
  OutputFiles files;
  // Both in one file, the page would overwrite the log. Looked at before anything is created
  // (an existing file stays as it was) and again once the log is (a new one, named twice).
  auto oneFile = [&options] {
    return !options.hdrLog.empty() && !options.html.empty() &&
           file_io::sameRegularFile(options.hdrLog.c_str(), options.html.c_str());
  };
  const Error sameFile(ErrorKind::usage, "--html " + options.html + ": the same file as --hdr-log");
  if (oneFile()) return sameFile;
  for (auto [name, file] : {std::pair{&options.hdrLog, &files.log}, {&options.html, &files.page}}) {
    if (name->empty()) continue;
    if (file == &files.page && oneFile()) return sameFile;
    Result<FileDescriptor> created = file_io::createFile(name->c_str());
    if (!created.ok()) return created.error.prefixed(*name + ": ");
    *file = std::move(created.value);
  }
  return files;
}

// The run's page (--html), written once the run has ended.
Error writeLoadPage(const LoadOptions& options, const SchedulePlan& plan, int page,
                    const LoadRecord& record, const std::vector<ThresholdVerdict>& verdicts,
                    const LoadTotals& totals, double window) {
  PageRun run;
  run.command = "load";
  run.tool = "device_login " DLT_VERSION;
  run.url = url::withoutPassword(loginUrlText(options.request));
  run.description = describe(options, record.protocol == "HTTP/2");
  if (plan.segments > 1) {
    run.description +=
        " segment=" + std::to_string(plan.segment) + "/" + std::to_string(plan.segments);
  }
  run.runId = options.runId;
  run.targetRate = plan.schedule.rateOver(0, window);
  run.note = interruptedNote(totals);
  Error error = file_io::writeAll(page, loadPage(record, run, verdicts));
  return error ? error.prefixed(options.html + ": ") : Error();
}

// The window a rate threshold divides by: the planned duration, or the run's own length when
// it had a request count or was interrupted.
double plannedWindow(const LoadSettings& settings, const LoadTotals& totals) {
  if (settings.schedule.requests > 0 || totals.stopped) return totals.duration;
  return static_cast<double>(settings.schedule.duration.count()) / 1e9;
}

// What a run that ended reports: the summary (with the thresholds' verdicts and, when it was
// interrupted, a line that says so) and its exit status.
int reportRun(const LoadOptions& options, const LoadRecord& record,
              const std::vector<ThresholdVerdict>& verdicts, const LoadTotals& totals) {
  std::string summary;
  if (options.json) {
    summary = summaryJsonWith(
        record, verdicts,
        ",\"abandoned\":{\"unsent\":" + std::to_string(totals.abandonedUnsent) +
            ",\"in_flight\":" + std::to_string(totals.abandonedInFlight) +
            "},\"interrupted_after_s\":" + (totals.stopped ? stoppedAfter(totals) : "null"));
  } else {
    summary = summaryText(record);
    std::uint64_t abandoned = totals.abandonedUnsent + totals.abandonedInFlight;
    if (abandoned > 0) {
      summary += "abandoned  " + std::to_string(abandoned) + " at the end (" +
                 std::to_string(totals.abandonedUnsent) + " never sent, " +
                 std::to_string(totals.abandonedInFlight) + " in flight)\n";
    }
    summary += thresholdsText(verdicts);
    if (totals.stopped) summary += interruptedNote(totals) + "\n";
  }
  console::print({summary});
  if (int signal = interrupt::interruptSignal(); signal != 0) return 128 + signal;
  std::string cause;
  int status = runStatus(record, verdicts, cause);
  if (!cause.empty()) printError(cause);
  return status;
}

// The end of a run: the thresholds judged, the page written, the summary printed. A file
// that could not be written is named after the summary; the status says so when it would
// otherwise be 0.
int finishRun(const LoadOptions& options, const SchedulePlan& plan, const OutputFiles& files,
              const std::vector<Threshold>& thresholds, double window, const LoadRecord& record,
              const LoadTotals& totals, const std::string& logError) {
  std::vector<ThresholdVerdict> verdicts = evaluateThresholds(thresholds, record, window);
  std::string writeError = logError;
  if (files.page) {
    if (Error error =
            writeLoadPage(options, plan, files.page->get(), record, verdicts, totals, window)) {
      writeError = error.message();
    }
  }
  int status = reportRun(options, record, verdicts, totals);
  if (!writeError.empty()) {
    printError(writeError);
    if (status == 0) status = kExitFailure;
  }
  return status;
}

// What the interval log says of the run that started at `startTime` (Unix seconds).
RunHeader runHeaderOf(const LoadOptions& options, const SchedulePlan& plan,
                      const LoadSettings& settings, double startTime) {
  RunHeader run;
  run.runId = options.runId.empty()
                  ? defaultRunId(std::llround(startTime * 1e9), scheduleText(options),
                                 url::withoutPassword(loginUrlText(options.request)))
                  : options.runId;
  run.segment = plan.segment;
  run.segments = plan.segments;
  run.plannedStart = startTime;
  run.plannedDuration = static_cast<double>(settings.schedule.duration.count()) / 1e9;
  if (options.requests > 0 && options.rate > 0) {
    run.plannedDuration = static_cast<double>(options.requests) / options.rate;
  }
  run.host = hostName();
  run.tool = "device_login " DLT_VERSION;
  return run;
}

// The progress line of the run so far, with "  target 250/s" (this generator's share of
// what the schedule asked for in the last second) unless it is a closed loop.
std::string progressText(const LoadRecord& record) {
  const LoadSecond& last = record.seconds.back();
  std::string line = progressLine(record, last);
  if (last.target >= 0) {
    char text[48];
    std::snprintf(text, sizeof text, "  target %.0f/s", last.target);
    line += text;
  }
  return line;
}

// --metrics-listen: the endpoint that serves the run's live counters while it lasts; none
// without the option.
Result<std::unique_ptr<net::MetricsEndpoint>> startMetricsEndpoint(const LoadOptions& options,
                                                                   LoadMetrics& metrics) {
  if (options.metricsListen.empty()) return std::unique_ptr<net::MetricsEndpoint>();
  std::size_t colon = options.metricsListen.rfind(':');
  return net::MetricsEndpoint::start(options.metricsListen.substr(0, colon),
                                     std::stoi(options.metricsListen.substr(colon + 1)),
                                     [&metrics] { return metrics.exposition(); });
}

int runLoadCommand(const LoadOptions& options) {
  Result<std::vector<Threshold>> thresholds = parseThresholds(options.thresholds);
  if (!thresholds.ok()) {
    printError(thresholds.error.message());
    return kExitUsage;
  }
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

  if (Error error = interrupt::catchInterrupts()) {
    printError(error.message());
    return kExitFailure;
  }
  Result<SchedulePlan> plan = schedulePlan(options);
  if (!plan.ok()) {
    printError(plan.error.message());
    return kExitUsage;
  }
  Result<LoadSettings> settings =
      loadSettings(options, plan.value, target.value, std::move(secret.value));
  if (!settings.ok()) {
    printError(settings.error.message());
    return settings.error.kind() == ErrorKind::usage ? kExitUsage : kExitFailure;
  }

  if (Error error = checkOpenFiles(settings.value)) {
    printError(error.message());
    return kExitFailure;
  }
  Result<OutputFiles> files = openOutputFiles(options);
  if (!files.ok()) {
    printError(files.error.message());
    return files.error.kind() == ErrorKind::usage ? kExitUsage : kExitFailure;
  }
  LoadMetrics metrics(options.rate, settings.value.shape.connections);
  Result<std::unique_ptr<net::MetricsEndpoint>> metricsEndpoint =
      startMetricsEndpoint(options, metrics);
  if (!metricsEndpoint.ok()) {
    printError("--metrics-listen: " + metricsEndpoint.error.message());
    return kExitFailure;
  }
  const std::optional<FileDescriptor>& log = files.value.log;
  std::string logError;
  LoadProgress progress(STDERR_FILENO);
  LoadRecord record;
  record.protocol = settings.value.shape.http2 ? "HTTP/2" : "HTTP/1.1";
  record.batchWindow = options.batchWindow;
  bool headerWritten = false;
  bool firstSendWritten = false;
  auto writeLog = [&](const std::string& text) {
    if (!log || !logError.empty()) return;
    if (Error error = file_io::writeAll(log->get(), text))
      logError = options.hdrLog + ": " + error.message();
  };
  Result<LoadTotals> totals = runLoad(settings.value, [&](const LoadInterval& interval) {
    if (!headerWritten) {
      // The start time is known once the run has begun: it is the base of every interval.
      headerWritten = true;
      writeLog(
          loadLogHeader(interval.runStartTime, describe(options, settings.value.shape.http2),
                        runHeaderOf(options, plan.value, settings.value, interval.runStartTime)));
    }
    if (!firstSendWritten && interval.firstDue >= 0) {
      firstSendWritten = true;
      writeLog(firstSendComment(interval.firstDue, interval.firstSent));
    }
    writeLog(loadLogInterval(interval));
    record.add(interval);
    LoadSecond& second = record.seconds.back();
    second.target = plan.value.schedule.rateOver(second.offset, second.length);
    metrics.add(interval);
    progress.show(progressText(record));
  });
  progress.finish();
  if (!totals.ok()) {
    printError(totals.error.message());
    return kExitFailure;
  }
  record.startTime = totals.value.startTime;
  record.duration = totals.value.duration;
  return finishRun(options, plan.value, files.value, thresholds.value,
                   plannedWindow(settings.value, totals.value), record, totals.value, logError);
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
                  "Requests due at a constant rate (open loop): 500/s, 30000/m, 100/h (a bare "
                  "number is per second); without it each connection sends its next request "
                  "when the last reply is complete")
      ->type_name("RATE")
      ->transform(positiveRate(kMostRate, "> 0"));
  app->add_option("--batch-window", options->batchWindow,
                  "Open loop: send the requests due within each window of DURATION (10ms; at "
                  "most 1s) together as it opens, up to that much early (less CPU per request "
                  "at high rates; the server sees bursts); a request sent early counts its "
                  "latency from its send")
      ->type_name("DURATION")
      ->transform(positiveDuration(1, "> 0 and at most 1"));
  app->add_option("--connections", options->connections, "Connections to the server")
      ->capture_default_str()
      ->check(between(1, 100000));
  app->add_option("--streams", options->streams,
                  "HTTP/2: requests in flight at once on each connection, at most what the "
                  "server allows (SETTINGS_MAX_CONCURRENT_STREAMS)")
      ->capture_default_str()
      ->check(between(1, 1000000));
  CLI::Option* duration =
      app->add_option("--duration", options->duration,
                      "How long to run: 30s, 1m30s, 2h (a bare number is seconds; default 10s)")
          ->type_name("DURATION")
          ->transform(positiveDuration(kMostSeconds, "> 0"));
  app->add_option("--requests", options->requests, "Requests to send, instead of a duration")
      ->check(between(1, std::int64_t{1} << 40))
      ->excludes(duration);
  app->add_option("--threads", options->threads, "Threads, each with its own event loop")
      ->capture_default_str()
      ->check(between(1, 256));
  CLI::Option* rate = app->get_option("--rate");
  CLI::Option* requests = app->get_option("--requests");
  app->add_option("--stages", options->stages,
                  "Ramp the rate linearly, from 0, to each DURATION:RATE in turn (open loop): "
                  "30s:100,60s:1000,30s:0")
      ->excludes(rate)
      ->excludes(duration)
      ->excludes(requests);
  app->add_option("--segment", options->segment,
                  "Send only requests K, K+N, K+2N... of the schedule (K/N, K from 0 to N-1), "
                  "so that N generators together send one run's; auto/N takes K from "
                  "JOB_COMPLETION_INDEX");
  app->add_option("--start-at", options->startAt,
                  "Start the schedule at TIME (RFC 3339 or Unix seconds), waiting until then");
  app->add_option("--run-id", options->runId,
                  "The run's id in the interval log (default: from the start, the schedule "
                  "and the URL)");
  app->add_option("--max-body", options->maxBody,
                  "Most bytes of a reply body, counted after gzip decoding: 1048576, 512K, 10MB "
                  "(K, KB and KiB all 1024; at most 1G, default 1M); a larger reply ends as "
                  "too_large and its connection closes")
      ->type_name("SIZE")
      ->transform(byteSize());
  app->add_flag("--json", options->json, "Print the summary as one JSON object");
  app->add_option("--hdr-log", options->hdrLog,
                  "Write the latencies (microseconds) to FILE as an HdrHistogram interval log");
  app->add_option("--html", options->html, "Write a self-contained HTML report to FILE");
  app->add_option("--threshold", options->thresholds,
                  "Fail the run (exit 3) unless this holds: p99<250ms (any pN or p(N), avg, "
                  "med, min, max: a duration), count>=1000, error_rate<0.1%, rate>=950/s; "
                  "repeatable")
      ->allow_extra_args(false);
  app->add_option("--metrics-listen", options->metricsListen,
                  "Serve the run's live counters to Prometheus at /metrics on ADDRESS:PORT (an "
                  "IPv4 address)")
      ->type_name("ADDRESS:PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::size_t colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !between(1, 65535)(text.substr(colon + 1)).empty()) {
              return "expected ADDRESS:PORT such as 127.0.0.1:9465, got \"" + text + "\"";
            }
            return "";
          },
          ""));
  command.app = app;
  command.run = [options] { return runLoadCommand(*options); };
  return command;
}

}  // namespace device_login
