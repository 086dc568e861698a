#include "tools/device_login/request_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/ascii.h"
#include "net/h2/stream_exchange.h"
#include "net/http_reply.h"
#include "net/proxy.h"
#include "net/resolve.h"
#include "net/tls_session.h"
#include "sys/file_io.h"
#include "tools/device_login/option_validators.h"

namespace device_login {
namespace {

constexpr const char* kGroup = "Request options";
constexpr const char* kPassphraseVariable = "DEVICE_LOGIN_KEY_PASSWORD";
constexpr const char* kPassphraseFileVariable = "DEVICE_LOGIN_KEY_PASSWORD_FILE";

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

// --resolve: HOST:PORT:ADDRESS.
std::string checkOverride(const std::string& text) {
  Result<resolve::Override> parsed = resolve::parseOverride(text);
  return parsed.ok() ? std::string() : parsed.error.message();
}

// --cert-type: PEM or P12, in any case.
std::string checkCertType(const std::string& text) {
  if (ascii::equalsIgnoringCase(text, "PEM") || ascii::equalsIgnoringCase(text, "P12"))
    return std::string();
  return "expected PEM or P12, got '" + text + "'";
}

void dropOneTrailingLineBreak(std::string& text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
}

// The passphrase of the client key or bundle: DEVICE_LOGIN_KEY_PASSWORD when set and not
// empty, else the file DEVICE_LOGIN_KEY_PASSWORD_FILE names; empty when neither is set.
Result<std::string> readKeyPassphrase() {
  if (const char* value = std::getenv(kPassphraseVariable); value != nullptr && *value) {
    return std::string(value);
  }
  const char* path = std::getenv(kPassphraseFileVariable);
  if (path == nullptr || *path == '\0') return std::string();
  Result<std::string> content = file_io::readFile(path);
  if (!content.ok()) {
    return Error(ErrorKind::usage, std::string("the file named by ") + kPassphraseFileVariable +
                                       " cannot be read: " + content.error.message());
  }
  dropOneTrailingLineBreak(content.value);
  return std::move(content.value);
}

// The TLS settings, client certificate and passphrase included.
Result<tls::Settings> tlsSettings(const RequestOptions& options) {
  tls::Settings settings;
  settings.caFile = options.caFile;
  settings.insecure = options.insecure;
  if (options.certFile.empty()) return settings;
  settings.certFile = options.certFile;
  settings.keyFile = options.keyFile;
  settings.pkcs12 = ascii::equalsIgnoringCase(options.certType, "P12");
  Result<std::string> passphrase = readKeyPassphrase();
  if (!passphrase.ok()) return passphrase.error.prefixed("--cert: ");
  settings.passphrase = std::move(passphrase.value);
  // Opened now: a key that does not open is one line before anything is sent.
  Result<tls::Context> context = tls::Context::create(settings);
  if (!context.ok()) {
    if (context.error.kind() == ErrorKind::usage) {
      return Error(ErrorKind::usage, "--cert: " + context.error.message() + " (the passphrase " +
                                         "comes from " + kPassphraseVariable + " or the file " +
                                         "named by " + kPassphraseFileVariable + ")");
    }
    return context.error.prefixed("--cert: ");
  }
  return settings;
}

}  // namespace

void addRequestOptions(CLI::App& app, RequestOptions& options) {
  app.add_option("--url", options.url, "Server base URL, http or https")
      ->capture_default_str()
      ->group(kGroup);
  app.add_option("--path", options.path, "Device-login path")->capture_default_str()->group(kGroup);
  app.add_option("--identifier", options.identifier,
                 "Device identifier; {n} is replaced by the request's number (from 1)")
      ->capture_default_str()
      ->group(kGroup);
  app.add_option("--device-user-agent", options.deviceUserAgent, "The payload's user_agent member")
      ->capture_default_str()
      ->group(kGroup);
  app.add_option("--login-type", options.loginType, "Login-Type header")
      ->capture_default_str()
      ->group(kGroup);
  app.add_option("--app-id", options.appId, "X-App-Id header")
      ->capture_default_str()
      ->group(kGroup);
  app.add_option("-H,--header", options.headers, "Extra request header 'Name: value' (repeatable)")
      ->allow_extra_args(false)
      ->check(CLI::Validator(checkHeaderLine, "'NAME: VALUE'"))
      ->group(kGroup);
  app.add_option("--timeout", options.timeoutSeconds,
                 "How long one request may take: 10s, 1m30s, 500ms (a bare number is seconds)")
      ->capture_default_str()
      ->type_name("DURATION")
      ->transform(positiveDuration(3.0e9, "a number of seconds > 0"))
      ->group(kGroup);
  app.add_option("--cacert", options.caFile,
                 "Trust the CA certificates of this PEM file instead of the system's")
      ->check(CLI::ExistingFile)
      ->group(kGroup);
  app.add_flag("-k,--insecure", options.insecure,
               "Skip the check of the server's certificate and name (warns on standard error)")
      ->group(kGroup);
  CLI::Option* cert =
      app.add_option("--cert", options.certFile,
                     "Client certificate (PEM, with its key unless --key), or a PKCS#12 bundle "
                     "with --cert-type P12")
          ->check(CLI::ExistingFile)
          ->group(kGroup);
  app.add_option("--key", options.keyFile, "The client certificate's key (PEM)")
      ->check(CLI::ExistingFile)
      ->needs(cert)
      ->group(kGroup);
  app.add_option("--cert-type", options.certType, "PEM or P12: the form of --cert")
      ->capture_default_str()
      ->check(CLI::Validator(checkCertType, "PEM|P12"))
      ->needs(cert)
      ->group(kGroup);
  app.add_option("--proxy", options.proxy,
                 "Proxy URL [http://][user:password@]host[:port] for every server not on this "
                 "machine, over http_proxy, https_proxy and all_proxy; \"\" for none")
      ->check(CLI::Validator(checkProxyUrl, "URL"))
      ->group(kGroup);
  app.add_option("--noproxy", options.noProxy,
                 "Comma list of hosts, domains, addresses and networks reached without the "
                 "proxy, over no_proxy; '*' for all")
      ->group(kGroup);
  app.add_option("--resolve", options.resolves,
                 "Connect to ADDRESS for HOST and PORT; the URL, Host header and certificate "
                 "check keep HOST (repeatable)")
      ->allow_extra_args(false)
      ->check(CLI::Validator(checkOverride, "HOST:PORT:ADDRESS"))
      ->group(kGroup);
  CLI::Option* http1 =
      app.add_flag("--http1.1", options.http1Only,
                   "Speak HTTP/1.1 only (by default HTTP/2 when an https server picks it by ALPN)")
          ->group(kGroup);
  CLI::Option* http2 = app.add_flag("--http2", options.http2Required,
                                    "Require HTTP/2: an https server that does not pick it by "
                                    "ALPN fails the request")
                           ->excludes(http1)
                           ->group(kGroup);
  app.add_flag("--http2-prior-knowledge", options.http2PriorKnowledge,
               "Speak HTTP/2 on plain http without upgrade (h2c); on https as --http2")
      ->excludes(http1)
      ->excludes(http2)
      ->group(kGroup);
}

std::string loginUrlText(const RequestOptions& options) {
  std::string text = options.url;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text + options.path;
}

Result<url::HttpUrl> parseLoginUrl(const RequestOptions& options) {
  std::string text = loginUrlText(options);
  Result<url::HttpUrl> parsed = url::parseHttpUrl(text, url::Schemes::httpAndHttps);
  if (!parsed.ok()) {
    return Error(ErrorKind::usage, "--url: invalid URL " +
                                       http::quoted(url::escapedForDisplay(text)) + ": " +
                                       parsed.error.message());
  }
  return parsed;
}

std::vector<http::Header> extraHeaders(const RequestOptions& options) {
  std::vector<http::Header> headers;
  for (const std::string& line : options.headers) {
    if (std::optional<http::Header> header = parseHeaderLine(line)) headers.push_back(*header);
  }
  return headers;
}

std::chrono::milliseconds timeout(const RequestOptions& options) {
  return std::chrono::milliseconds(std::llround(options.timeoutSeconds * 1000));
}

std::string numberedIdentifier(std::string_view pattern, std::uint64_t number) {
  constexpr std::string_view kMark = "{n}";
  std::string out;
  std::string text = std::to_string(number);
  while (true) {
    std::size_t at = pattern.find(kMark);
    out += pattern.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += text;
    pattern.remove_prefix(at + kMark.size());
  }
}

Result<transport::Settings> transportSettings(const RequestOptions& options) {
  transport::Settings settings;
  settings.https = true;
  Result<tls::Settings> tls = tlsSettings(options);
  if (!tls.ok()) return tls.error;
  settings.tls = std::move(tls.value);
  settings.proxies = proxy::withOverrides(proxy::fromEnvironment(), options.proxy, options.noProxy);
  for (const std::string& text : options.resolves) {
    Result<resolve::Override> parsed = resolve::parseOverride(text);
    if (!parsed.ok()) return parsed.error.prefixed("--resolve: ");
    settings.overrides.push_back(std::move(parsed.value));
  }
  return settings;
}

http::Http2 http2Settings(const RequestOptions& options) {
  static const h2::Client client;
  http::Http2 settings;
  settings.client = &client;
  if (options.http1Only) {
    settings.use = http::Http2Use::never;
  } else if (options.http2PriorKnowledge) {
    settings.use = http::Http2Use::priorKnowledge;
  } else if (options.http2Required) {
    settings.use = http::Http2Use::required;
  } else {
    settings.use = http::Http2Use::offered;
  }
  return settings;
}

}  // namespace device_login
