// The request options that login, check and load share: where the login goes, what it
// carries, and how it travels (TLS, client certificate, proxy, fixed addresses). Declared
// here once, registered by each of those subcommands, with the same meaning everywhere.
//
// A client key's or bundle's passphrase comes from DEVICE_LOGIN_KEY_PASSWORD, or from the
// file named by DEVICE_LOGIN_KEY_PASSWORD_FILE (without one trailing line break); never from
// the command line, and it is never shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "net/transport.h"
#include "net/url.h"
#include "scripts/test_device_login.h"

namespace CLI {
class App;
}

namespace device_login {

struct RequestOptions {
  std::string url = login::RunValues().baseUrl;
  std::string path = login::RunValues().path;
  std::string identifier = login::RunValues().identifier;  // "{n}": the request's number
  std::string deviceUserAgent = login::RunValues().deviceUserAgent;
  std::string loginType = login::RunValues().loginType;
  std::string appId = login::RunValues().appId;
  std::vector<std::string> headers;  // "Name: value"
  double timeoutSeconds = 10;
  std::string caFile;
  bool insecure = false;
  std::string certFile;
  std::string keyFile;
  std::string certType = "PEM";        // or "P12"
  std::optional<std::string> proxy;    // over the environment's proxy variables
  std::optional<std::string> noProxy;  // over no_proxy
  std::vector<std::string> resolves;   // "HOST:PORT:ADDRESS"
  // The HTTP version: by default HTTP/2 when an https server picks it by ALPN.
  bool http1Only = false;            // --http1.1
  bool http2Required = false;        // --http2
  bool http2PriorKnowledge = false;  // --http2-prior-knowledge
};

// Registers the options on `app` as one group, each checked as it is parsed; `options` must
// outlive the parse.
void addRequestOptions(CLI::App& app, RequestOptions& options);

// The base URL (without trailing slashes) followed by the path.
std::string loginUrlText(const RequestOptions& options);

// The login URL parsed, http or https. Error (kind usage), one line:
// "--url: invalid URL "<url shown>": <why>".
Result<url::HttpUrl> parseLoginUrl(const RequestOptions& options);

// The -H lines as headers, in their order.
std::vector<http::Header> extraHeaders(const RequestOptions& options);

// The timeout in milliseconds.
std::chrono::milliseconds timeout(const RequestOptions& options);

// `pattern` with every "{n}" replaced by `number`.
std::string numberedIdentifier(std::string_view pattern, std::uint64_t number);

// How requests travel: https allowed, the TLS settings (CA, --insecure, the client certificate
// with its passphrase), proxies over the environment's, fixed addresses. With a client
// certificate, the credentials are opened here, so that a wrong or missing passphrase is one
// line before anything is sent. Errors (kind usage or tls) name the option.
Result<transport::Settings> transportSettings(const RequestOptions& options);

// Whether requests speak HTTP/2 (--http1.1, --http2, --http2-prior-knowledge; by default
// offered by ALPN on https), with the HTTP/2 client (net/h2/) that speaks it.
http::Http2 http2Settings(const RequestOptions& options);

}  // namespace device_login
