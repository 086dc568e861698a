// device_login_server: a stand-in for the token server's device-login endpoint, so that the
// test client can run on one machine. It takes the client's sealed login request, checks its
// three headers, opens the envelope with the shared secret, refuses stale and replayed
// nonces and answers in the chosen reply form. The secret comes from DEVICE_LOGIN_SECRET or
// DEVICE_LOGIN_SECRET_FILE and is never logged; tokens are random per request and not logged
// either. A usage error is one line on standard error and status 64, as device_login ends it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "net/listener.h"
#include "net/metrics_endpoint.h"
#include "net/tls_session.h"
#include "scripts/shared_secret.h"
#include "sys/errno_text.h"
#include "sys/file_io.h"
#include "text/quoting.h"
#include "tools/device_login_server/http_service.h"
#include "tools/device_login_server/login_endpoint.h"
#include "tools/device_login_server/metrics.h"
#include "tools/device_login_server/options.h"

namespace {

// A usage error, as device_login ends one (sysexits' EX_USAGE).
constexpr int kExitUsage = 64;
constexpr int kListenBacklog = 4096;

void logLine(const std::string& line) {
  [[maybe_unused]] Error ignored = file_io::writeAll(STDERR_FILENO, line + "\n");
}

// SIGINT and SIGTERM (stop) and SIGHUP (open the log file again), blocked in every thread
// and awaited by the main thread.
sigset_t awaitedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Waits for a stop signal; SIGHUP on the way opens the log file again.
void awaitStop(server::AccessLog& log) {
  sigset_t signals = awaitedSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGHUP) return;
    if (Error error = log.reopen()) logLine("device_login_server: " + error.message());
  }
}

// After a stop signal: no new connections; requests in flight, and the first request of
// connections accepted before the signal, get `drainSeconds` to finish. Returns false when
// a second stop signal cut the wait short.
bool drain(server::HttpService& service, int drainSeconds) {
  service.stopAccepting();
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drainSeconds);
  while ((service.requestsInFlight() > 0 || service.connectionsAwaitingFirstRequest() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    timespec pause{0, 10'000'000};
    int received = sigtimedwait(&stops, nullptr, &pause);
    if (received == SIGINT || received == SIGTERM) return false;
  }
  return true;
}

// Raises the limit of open descriptors to its ceiling and returns how many connections fit,
// leaving room for the listening socket, standard streams and the library's own.
unsigned connectionRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t room = limit.rlim_cur > 128 ? limit.rlim_cur - 64 : limit.rlim_cur / 2;
  return static_cast<unsigned>(std::min<rlim_t>(room, 100'000));
}

// The TLS credentials of the TLS options into `service`, before anything listens; a file
// that cannot be read or that the TLS module does not take ends the start.
Error readTlsFiles(const server::Settings& settings, server::ServiceSettings& service) {
  if (settings.tlsCert.empty()) return Error();
  tls::ServerSettings texts;
  const std::pair<const std::string*, std::string*> files[] = {
      {&settings.tlsCert, &texts.certificate},
      {&settings.tlsKey, &texts.key},
      {&settings.tlsClientCa, &texts.clientCa}};
  for (const auto& [path, text] : files) {
    if (path->empty()) continue;
    Result<std::string> content = file_io::readFile(path->c_str());
    if (!content.ok())
      return Error(ErrorKind::io, "cannot read " + *path + ": " + content.error.message());
    *text = std::move(content.value);
  }
  texts.priorities = settings.tlsPriority;
  Result<tls::Context> tls = tls::Context::createServer(texts);
  if (!tls.ok()) return tls.error;
  service.tls = std::move(tls.value);
  return Error();
}

// "device_login_server: listening on https://127.0.0.1:8080 (metrics on
// http://127.0.0.1:9464/metrics)": where each listener is, with the port the system chose for
// port 0; the metrics part only with a metrics listener.
Result<std::string> listeningLine(const server::Settings& settings, const FileDescriptor& listener,
                                  const FileDescriptor& metricsListener) {
  Result<int> port = net::boundPort(listener);
  if (!port.ok()) return port.error;
  std::string line = "device_login_server: listening on " +
                     std::string(settings.tlsCert.empty() ? "http://" : "https://") +
                     settings.address + ":" + std::to_string(port.value);
  if (settings.metricsAddress.empty()) return line;
  Result<int> metricsPort = net::boundPort(metricsListener);
  if (!metricsPort.ok()) return metricsPort.error;
  return line + " (metrics on http://" + settings.metricsAddress + ":" +
         std::to_string(metricsPort.value) + "/metrics)";
}

int serve(const server::Settings& settings) {
  std::string fixedReply;
  if (!settings.replyFile.empty()) {
    Result<std::string> content = file_io::readFile(settings.replyFile.c_str());
    if (!content.ok()) {
      logLine("device_login_server: cannot read --reply-file " + settings.replyFile + ": " +
              content.error.message());
      return 1;
    }
    fixedReply = std::move(content.value);
  }
  Result<std::string> secret = secret::readSharedSecret();
  if (!secret.ok()) {
    logLine("device_login_server: " + secret.error.message());
    return 1;
  }
  server::LoginEndpoint endpoint(settings, secret.value, std::move(fixedReply));
  Result<std::unique_ptr<server::AccessLog>> log =
      server::AccessLog::open(settings.logFormat, settings.logFile);
  if (!log.ok()) {
    logLine("device_login_server: " + log.error.message());
    return 1;
  }

  server::ServiceSettings service;
  if (Error error = readTlsFiles(settings, service)) {
    logLine("device_login_server: " + error.message());
    return 1;
  }
  server::Metrics metrics;
  Result<FileDescriptor> listener =
      net::listenOn(settings.address, settings.port, kListenBacklog, errnoMessage);
  if (!listener.ok()) {
    logLine("device_login_server: " + listener.error.message());
    return 1;
  }
  // The metrics listener is open before the line below as well: whoever waits for the line, or
  // for the login port, can scrape at once. Its connections queue until it is served.
  FileDescriptor metricsListener;
  if (!settings.metricsAddress.empty()) {
    Result<FileDescriptor> opened =
        net::listenOn(settings.metricsAddress, settings.metricsPort, kListenBacklog, errnoMessage);
    if (!opened.ok()) {
      logLine("device_login_server: metrics: " + opened.error.message());
      return 1;
    }
    metricsListener = std::move(opened.value);
  }
  // Connections queue up from here on, so the line comes before any request's line.
  Result<std::string> line = listeningLine(settings, listener.value, metricsListener);
  if (!line.ok()) {
    logLine("device_login_server: " + line.error.message());
    return 1;
  }
  logLine(line.value);
  service.threads = settings.threads > 0
                        ? settings.threads
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  service.connectionLimit = connectionRoom();
  service.gzip = settings.gzip;
  Result<std::unique_ptr<server::HttpService>> running =
      server::HttpService::start(std::move(listener.value), service, endpoint, *log.value, metrics);
  if (!running.ok()) {
    logLine("device_login_server: " + running.error.message());
    return 1;
  }
  server::HttpService& http = *running.value;
  std::unique_ptr<net::MetricsEndpoint> metricsService;
  if (!settings.metricsAddress.empty()) {
    Result<std::unique_ptr<net::MetricsEndpoint>> started =
        net::MetricsEndpoint::serveOn(std::move(metricsListener), [&] {
          server::Gauges gauges;
          gauges.requestsInFlight = http.requestsInFlight();
          gauges.rememberedNonces = endpoint.rememberedNonces();
          gauges.replayCapacity = static_cast<std::size_t>(settings.replayCapacity);
          return metrics.exposition(gauges);
        });
    if (!started.ok()) {
      logLine("device_login_server: metrics: " + started.error.message());
      return 1;
    }
    metricsService = std::move(started.value);
  }
  awaitStop(*log.value);
  bool drained = drain(*running.value, settings.drainSeconds);
  metricsService.reset();
  running.value.reset();
  logLine(drained ? "device_login_server: stopped" : "device_login_server: stopped at once");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the block and a stop signal
  // that arrives early waits for sigwait instead of being lost.
  sigset_t blocked = awaitedSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Result<server::Command> command = server::parseCommandLine(argc, argv);
    if (!command.ok()) {
      logLine("device_login_server: " + quoting::lineSafe(command.error.message()));
      return kExitUsage;
    }
    if (!command.value.serve) {
      [[maybe_unused]] Error ignored = file_io::writeAll(STDOUT_FILENO, command.value.text);
      return 0;
    }
    return serve(command.value.settings);
  } catch (const std::bad_alloc&) {
    logLine("device_login_server: out of memory");
  } catch (const std::exception& failure) {
    logLine(std::string("device_login_server: unexpected failure: ") + failure.what());
  }
  return 1;
}
