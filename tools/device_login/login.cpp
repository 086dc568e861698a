// device_login login: the login exchange and report of test_device_login (the same code,
// scripts/test_device_login.h) against any server, with run values from options, the wire
// view on standard error (-v), stage timings (--timing) and a JSON rendering (--json).
// Exit status: 0 token obtained, 1 login refused, 2 any other outcome, 64 usage error.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "net/proxy.h"
#include "scripts/test_device_login.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "text/json_stream_writer.h"
#include "tools/device_login/cli.h"
#include "tools/device_login/command.h"

namespace device_login {
namespace {

struct LoginOptions {
  login::RunValues values;
  double timeoutSeconds = 10;
  std::vector<std::string> headers;  // "Name: value"
  bool verbose = false;
  bool timing = false;
  bool json = false;
  std::string caFile;                  // --cacert
  bool insecure = false;               // --insecure
  std::optional<std::string> proxy;    // --proxy, over the environment's proxy variables
  std::optional<std::string> noProxy;  // --noproxy, over no_proxy
};

// "Name: value" -> {Name, value}; the blanks after the colon and at the end are dropped.
// Empty when the text is not a header line.
std::optional<http::Header> parseHeaderLine(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = text.substr(0, colon);
  if (!ascii::isToken(name)) return std::nullopt;
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::nullopt;
  return http::Header{std::string(name), std::string(value)};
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
    out += line;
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

int runLoginCommand(LoginOptions& options) {
  login::RunValues& values = options.values;
  values.timeout = std::chrono::milliseconds(std::llround(options.timeoutSeconds * 1000));
  values.httpUserAgent = "device_login/" DLT_VERSION;
  values.transport.https = true;
  values.transport.tls.caFile = options.caFile;
  values.transport.tls.insecure = options.insecure;
  values.transport.proxies =
      proxy::withOverrides(proxy::fromEnvironment(), options.proxy, options.noProxy);
  if (options.insecure) {
    static_cast<void>(file_io::writeAll(
        STDERR_FILENO,
        "device_login login: warning: --insecure: the server's certificate is not checked\n"));
  }
  for (const std::string& line : options.headers)
    values.extraHeaders.push_back(*parseHeaderLine(line));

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

// --timeout: a positive number of seconds, at most about a century.
std::string checkSeconds(const std::string& text) {
  double seconds = 0;
  if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 3.0e9) {
    return "expected a positive number of seconds, got '" + text + "'";
  }
  return std::string();
}

// -H: a header line "Name: value".
std::string checkHeaderLine(const std::string& text) {
  if (parseHeaderLine(text)) return std::string();
  return "expected 'Name: value', got '" + text + "'";
}

// --proxy: a proxy URL, or "" for none.
std::string checkProxyUrl(const std::string& text) {
  if (text.empty()) return std::string();
  Result<proxy::Proxy> parsed = proxy::parseProxyUrl(text);
  return parsed.ok() ? std::string() : parsed.error.message();
}

}  // namespace

Subcommand addLoginCommand(CLI::App& program, const NamedOptions& named) {
  auto options = std::make_shared<LoginOptions>();
  login::RunValues& values = options->values;
  CLI::App* app = program.add_subcommand(
      "login", "One login exchange with its report, as test_device_login does, against any server");
  if (named("--url")) {
    app->add_option("--url", values.baseUrl, "Server base URL")->capture_default_str();
  }
  if (named("--path")) {
    app->add_option("--path", values.path, "Device-login path")->capture_default_str();
  }
  if (named("--identifier")) {
    app->add_option("--identifier", values.identifier, "Device identifier")->capture_default_str();
  }
  if (named("--device-user-agent")) {
    app->add_option("--device-user-agent", values.deviceUserAgent,
                    "The payload's user_agent member")
        ->capture_default_str();
  }
  if (named("--login-type")) {
    app->add_option("--login-type", values.loginType, "Login-Type header")->capture_default_str();
  }
  if (named("--app-id")) {
    app->add_option("--app-id", values.appId, "X-App-Id header")->capture_default_str();
  }
  if (named("--timeout")) {
    app->add_option("--timeout", options->timeoutSeconds,
                    "One deadline in seconds over the whole exchange")
        ->capture_default_str()
        ->check(CLI::Validator(checkSeconds, "SECONDS"));
  }
  if (named("--max-redirects")) {
    app->add_option("--max-redirects", values.maxRedirects,
                    "The Nth redirect reply fails the exchange")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
  }
  if (named("-H,--header")) {
    app->add_option("-H,--header", options->headers,
                    "Extra request header 'Name: value' (repeatable)")
        ->allow_extra_args(false)
        ->check(CLI::Validator(checkHeaderLine, "'NAME: VALUE'"));
  }
  if (named("--cacert")) {
    app->add_option("--cacert", options->caFile,
                    "Trust the CA certificates of this PEM file instead of the system's")
        ->check(CLI::ExistingFile);
  }
  if (named("-k,--insecure")) {
    app->add_flag("-k,--insecure", options->insecure,
                  "Skip the check of the server's certificate and name (warns on standard error)");
  }
  if (named("--proxy")) {
    app->add_option("--proxy", options->proxy,
                    "Proxy URL [http://][user:password@]host[:port] for every server not on this "
                    "machine, over http_proxy, https_proxy and all_proxy; \"\" for none")
        ->check(CLI::Validator(checkProxyUrl, "URL"));
  }
  if (named("--noproxy")) {
    app->add_option("--noproxy", options->noProxy,
                    "Comma list of hosts, domains, addresses and networks reached without the "
                    "proxy, over no_proxy; '*' for all");
  }
  if (named("-v,--verbose")) {
    app->add_flag("-v,--verbose", options->verbose,
                  "Request and reply heads of every hop on standard error");
  }
  if (named("--timing")) {
    app->add_flag("--timing", options->timing, "Time of each stage after the report");
  }
  if (named("--json")) {
    app->add_flag("--json", options->json,
                  "One JSON object on standard output instead of the report");
  }
  Subcommand command;
  command.app = app;
  command.run = [options] { return runLoginCommand(*options); };
  return command;
}

}  // namespace device_login
