// The login run: one login exchange with a token server's device-login endpoint and its
// console report. test_device_login runs it with the values below; device_login login runs
// the same code with values, observers and a rendering of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

class EnvelopeKey;

namespace login {

// What the run sends. The defaults are test_device_login's fixed values.
struct RunValues {
  std::string baseUrl = "http://127.0.0.1:8080";  // printed; prefix of the request URL
  std::string path = "/v1/auth/login/device";
  std::string identifier = "test-device-001";      // printed; payload member "identifier"
  std::string deviceUserAgent = "TestDevice/1.0";  // payload member "user_agent"
  std::string loginType = "device";                // header Login-Type
  std::string appId = "test-script";               // header X-App-Id
  std::string contentType = "application/json";    // header Content-Type
  std::chrono::milliseconds timeout{10000};        // one deadline over the whole exchange
  std::chrono::milliseconds shownTimeout{0};       // see http::Options::shownTimeout
  int maxRedirects = 10;                           // the Nth redirect reply fails the exchange
  std::vector<http::Header> extraHeaders;          // set after the three above, each replacing
  std::string httpUserAgent;                       // the client's own User-Agent; empty: none
  // Schemes, TLS settings and proxies; by default plain http, straight to the server.
  transport::Settings transport;
  // HTTP/2 (net/http2_exchange.h); by default HTTP/1.1 only.
  http::Http2 http2;
};

// How a run ended.
enum class Outcome {
  ok,                    // "[OK] Token: ..." was reported
  refused,               // "[FAIL] ..." : the server refused the login
  error,                 // an "[ERROR] ..." line
  unsealedWithoutToken,  // unsealed reply data without a readable, non-empty token: no line
};

// Everything the run found out.
struct RunResult {
  Outcome outcome = Outcome::error;
  std::optional<int> status;           // HTTP status, when a reply arrived
  std::optional<std::int64_t> code;    // when the reply's outer object was read
  std::optional<std::string> message;  // likewise
  std::optional<std::string> token;    // when a token was reported
  Error error;        // the "[ERROR] " line's text without that prefix, with the failure's kind;
                      // for unsealedWithoutToken a description of why no token was read
  http::Trace trace;  // redirects followed and stage timings of the exchange
};

// Where the report goes.
enum class Rendering {
  console,  // every line on standard output as it happens
  silent,   // nothing printed; the caller renders the RunResult
};

struct RunSettings {
  Rendering rendering = Rendering::console;
  // The wire view (see http::Options): request heads as sent, reply heads as received.
  std::function<void(std::string_view)> onRequestHead;
  std::function<void(std::string_view)> onReplyHead;
};

// Reads the shared secret (scripts/shared_secret.h) and runs one exchange with `values`,
// reporting as `settings` says. An unreadable secret is one "[ERROR] <why>" line, an
// allocation failure "[ERROR] out of memory". Nothing escapes.
RunResult runLogin(const RunValues& values, const RunSettings& settings);

// The reply half alone, silent: how the report reads a reply body (outcome, code, message,
// token, error) under `secret`, for callers that sent the request themselves.
RunResult readReply(std::string_view respBody, std::string_view secret);
// The same under the secret's key, derived once (scripts/envelope_key.h), for callers that
// read many replies.
RunResult readReply(std::string_view respBody, const EnvelopeKey& key);

// The exit status device_login gives an outcome: 0 ok, 1 refused, 2 everything else.
int exitStatus(Outcome outcome);

// "ok", "refused", "error" (unsealedWithoutToken is an "error").
std::string_view outcomeName(Outcome outcome);

}  // namespace login
