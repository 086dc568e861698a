#include "tools/device_login_server/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <string_view>

namespace server {
namespace {

constexpr std::string_view kDescription =
    "Stand-in for a token server's device-login endpoint: serves\n"
    "POST /v1/auth/login/device on 127.0.0.1 (or --address), checks the request's\n"
    "headers, nonce and envelope, refuses replays and answers in the chosen reply form.";

constexpr std::string_view kFooter =
    "The shared secret comes from DEVICE_LOGIN_SECRET, or from the file named by\n"
    "DEVICE_LOGIN_SECRET_FILE (without one trailing line break); it is never logged.\n"
    "One access log line per request goes to standard error or --log-file; SIGHUP opens\n"
    "the log file again (after log rotation). SIGINT or SIGTERM stops accepting, lets\n"
    "requests in flight finish (at most --drain seconds) and ends; a second one ends at once.";

// Help with the usage line first, then what the server does, the options and the footer.
class UsageFirst : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return make_usage(app, std::move(name)) + "\n" + make_description(app) +
           make_groups(app, mode) + "\n" + make_footer(app);
  }
};

// The text of a number from `low` to `high`, or why not.
std::string checkCount(const std::string& text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return "expected a number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", got \"" + text + "\"";
  }
  return "";
}

std::int64_t countOf(const std::string& text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

CLI::Validator countFrom(std::int64_t low, std::int64_t high) {
  return CLI::Validator([low, high](std::string& text) { return checkCount(text, low, high); }, "");
}

// The command line's parser, writing into `texts`.
// Why `text` is not a dotted IPv4 address ("" when it is one).
std::string checkIpv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return "";
  return "expected an IPv4 address such as 0.0.0.0, got \"" + text + "\"";
}

struct Texts {
  std::string port = "8080";
  std::string reply = "sealed";
  std::string redirects = "0";
  std::string maxSkew = "300";
  std::string replayCapacity = "1000000";
  std::string threads = "0";
  std::string logFormat = "text";
  std::string drain = "5";
  std::string metricsListen;
};

std::unique_ptr<CLI::App> makeParser(Texts& texts, Settings& settings) {
  auto app = std::make_unique<CLI::App>(std::string(kDescription), "device_login_server");
  auto formatter = std::make_shared<UsageFirst>();
  formatter->label("Usage", "usage");
  formatter->column_width(24);
  app->formatter(formatter);
  app->footer(std::string(kFooter));
  app->set_version_flag("--version", "device_login_server " DLT_VERSION);
  app->allow_extras();
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option("--port", texts.port,
                  "listen on port N (0-65535, default 8080; 0: a free\n"
                  "port, which the start line names)")
      ->type_name("N")
      ->check(countFrom(0, 65535));
  app->add_option("--address", settings.address,
                  "listen on ADDRESS, an IPv4 address (default\n"
                  "127.0.0.1; 0.0.0.0 for every interface, as in a\n"
                  "container that others reach)")
      ->type_name("ADDRESS")
      ->check(CLI::Validator(checkIpv4, ""));
  app->add_option("--reply", texts.reply,
                  "sealed: code 200, data is an envelope sealing\n"
                  "  {\"token\":...} (default)\n"
                  "unsealed: code 200, data is\n"
                  "  {\"time\":<unix seconds>,\"token\":...}\n"
                  "refused: code 403 with a message")
      ->type_name("FORM")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "sealed" || text == "unsealed" || text == "refused") return "";
            return "expected sealed, unsealed or refused, got \"" + text + "\"";
          },
          ""));
  app->add_flag("--gzip", settings.gzip, "gzip-encode replies to requests that accept gzip");
  app->add_option("--redirect", texts.redirects,
                  "answer the first N requests of a login with 307\n"
                  "redirects to the same path (a counter in the query),\n"
                  "so the POST body is sent again")
      ->type_name("N")
      ->check(countFrom(0, 1000));
  app->add_option("--reply-file", settings.replyFile,
                  "answer every valid login with status 200 and the\n"
                  "bytes of PATH, read once at start (large replies for\n"
                  "benchmarks and experiments)")
      ->type_name("PATH");
  app->add_option("--app-id", settings.appId,
                  "the X-App-Id that logins must carry\n(default test-script)")
      ->type_name("ID");
  app->add_option("--max-skew", texts.maxSkew,
                  "refuse nonces more than SECONDS before or after the\n"
                  "server's clock (1-86400, default 300)")
      ->type_name("SECONDS")
      ->check(countFrom(1, 86400));
  app->add_option("--replay-capacity", texts.replayCapacity,
                  "remember at most N nonces against replays (default\n"
                  "1000000, about 50 MB when full); when full the oldest\n"
                  "is forgotten and nonces as old are refused")
      ->type_name("N")
      ->check(countFrom(1, 100'000'000));
  app->add_flag("--allow-replays", settings.allowReplays,
                "accept a nonce again (for tools that send one fixed body:\n"
                "curl, ab, wrk); the freshness window still applies");
  app->add_option("--threads", texts.threads,
                  "threads that serve connections\n(default: one per processor)")
      ->type_name("N")
      ->check(countFrom(1, 256));
  app->add_option("--log-format", texts.logFormat,
                  "text: one line of fields per request (default)\n"
                  "json: one JSON object per line")
      ->type_name("FORMAT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "text" || text == "json") return "";
            return "expected text or json, got \"" + text + "\"";
          },
          ""));
  app->add_option("--log-file", settings.logFile,
                  "append the access log to FILE instead of standard\n"
                  "error; SIGHUP opens it again")
      ->type_name("FILE");
  app->add_option("--drain", texts.drain,
                  "on SIGINT or SIGTERM, wait at most SECONDS for\n"
                  "requests in flight (0-3600, default 5)")
      ->type_name("SECONDS")
      ->check(countFrom(0, 3600));
  app->add_option("--tls-cert", settings.tlsCert,
                  "serve HTTPS only, with the certificate (chain) in\n"
                  "FILE (PEM); needs --tls-key")
      ->type_name("FILE");
  app->add_option("--tls-key", settings.tlsKey, "the certificate's private key (PEM)")
      ->type_name("FILE");
  app->add_option("--tls-client-ca", settings.tlsClientCa,
                  "require a client certificate signed by the CA in\n"
                  "FILE (PEM): mutual TLS; needs --tls-cert")
      ->type_name("FILE");
  app->add_option("--tls-priority", settings.tlsPriority,
                  "the GnuTLS priority string of TLS sessions (default:\n"
                  "TLS 1.3 and 1.2 under the system's policy; NORMAL\n"
                  "also takes TLS 1.0 and 1.1); needs --tls-cert")
      ->type_name("PRIORITIES");
  app->add_option("--metrics-listen", texts.metricsListen,
                  "serve Prometheus metrics at /metrics on ADDRESS:PORT\n"
                  "(an IPv4 address; off by default; port 0: a free\n"
                  "port, which the start line names)")
      ->type_name("ADDRESS:PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::size_t colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !checkCount(text.substr(colon + 1), 0, 65535).empty()) {
              return "expected ADDRESS:PORT such as 127.0.0.1:9464, got \"" + text + "\"";
            }
            return "";
          },
          ""));
  return app;
}

// The option's name at the front of a CLI11 message "--redirect: 1 required N missing".
std::string optionNamed(const std::string& message) {
  return message.substr(0, message.find(':'));
}

}  // namespace

Result<Command> parseCommandLine(int argc, char** argv) {
  try {
    Command command;
    Texts texts;
    std::unique_ptr<CLI::App> app = makeParser(texts, command.settings);
    try {
      app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      command.serve = false;
      command.text = app->help();
      return command;
    } catch (const CLI::CallForVersion& version) {
      command.serve = false;
      command.text = std::string(version.what()) + "\n";
      return command;
    } catch (const CLI::ArgumentMismatch& error) {
      return Error(ErrorKind::usage, optionNamed(error.what()) + " needs a value");
    } catch (const CLI::ParseError& error) {
      return Error(ErrorKind::usage, error.what());
    }
    if (!app->remaining().empty()) {
      return Error(ErrorKind::usage, "unknown option \"" + app->remaining().front() + "\"");
    }
    Settings& settings = command.settings;
    if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
      return Error(ErrorKind::usage, "--tls-cert and --tls-key go together");
    }
    if (!settings.tlsClientCa.empty() && settings.tlsCert.empty()) {
      return Error(ErrorKind::usage, "--tls-client-ca needs --tls-cert and --tls-key");
    }
    if (!settings.tlsPriority.empty() && settings.tlsCert.empty()) {
      return Error(ErrorKind::usage, "--tls-priority needs --tls-cert and --tls-key");
    }
    settings.port = static_cast<int>(countOf(texts.port));
    settings.redirects = static_cast<int>(countOf(texts.redirects));
    settings.maxSkewSeconds = static_cast<int>(countOf(texts.maxSkew));
    settings.replayCapacity = countOf(texts.replayCapacity);
    settings.threads = static_cast<int>(countOf(texts.threads));
    settings.drainSeconds = static_cast<int>(countOf(texts.drain));
    if (!texts.metricsListen.empty()) {
      std::size_t colon = texts.metricsListen.rfind(':');
      settings.metricsAddress = texts.metricsListen.substr(0, colon);
      settings.metricsPort = static_cast<int>(countOf(texts.metricsListen.substr(colon + 1)));
    }
    settings.logFormat = texts.logFormat == "json" ? LogFormat::json : LogFormat::text;
    settings.form = texts.reply == "unsealed"  ? ReplyForm::unsealed
                    : texts.reply == "refused" ? ReplyForm::refused
                                               : ReplyForm::sealed;
    return command;
  } catch (const std::exception& failure) {
    return Error(ErrorKind::usage, failure.what());
  }
}

}  // namespace server
