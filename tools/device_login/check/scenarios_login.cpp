// The scenarios of valid logins: the client's login request, read as the client reads it (M1), the
// sealed form of a login reply (M2) and the latency of the client's logins in a row (I1).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "net/url.h"
#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"
#include "tools/device_login/check/client_login.h"
#include "tools/device_login/check/evidence_text.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr int kLatencyLogins = 20;
constexpr std::size_t kErrorLimit = 300;

// Failures that leave the server unreached: no name, no connection, no TLS session, no way
// through the proxy. A deadline is not among them: a server may accept and then stay silent;
// nor is a connection that the server accepted and then reset or closed: that server was
// reached, and its answer is none.
bool isUnreachable(const Exchange& exchange) {
  if (exchange.connected) return false;
  ErrorKind kind = exchange.failure.kind();
  return kind == ErrorKind::resolve || kind == ErrorKind::connect || kind == ErrorKind::tls ||
         kind == ErrorKind::proxy;
}

// A nonce text: lowercase hexadecimal digits without leading zeros.
bool isNonceText(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isJsonObject(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  return !json::validate(text) && first != std::string_view::npos && text[first] == '{';
}

std::string millisecondsText(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms",
                std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

std::chrono::nanoseconds median(std::vector<std::chrono::nanoseconds> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

// Judges the data of an accepted login reply that reads as an envelope.
Outcome judgeSealedData(const Envelope& envelope, std::string_view secret) {
  const std::string& time = envelope.Time;
  if (!isNonceText(time)) {
    return Outcome::broken("time " + quotedExcerpt(time, 60) +
                           " is not a nonce text (lowercase hexadecimal, no leading zeros)");
  }
  Result<std::string> plaintext = aesDecrypt(envelope.Data, secret, time);
  if (!plaintext.ok()) {
    return Outcome::broken("time " + time + ", data does not open with the shared secret: " +
                           plaintext.error.message());
  }
  if (!isJsonObject(plaintext.value)) {
    return Outcome::broken("time " + time + ", data opens to " +
                           quotedExcerpt(plaintext.value, 80) + ", not a JSON object");
  }
  std::string token;
  if (Error error = json::readRecord(plaintext.value, {{"token", &token}})) {
    return Outcome::broken("time " + time + ", opened data: " + error.message());
  }
  if (token.empty()) {
    return Outcome::broken("time " + time + ", data opens to a JSON object without a token");
  }
  return Outcome::kept("time " + time + ", data opens to a JSON object with a token of " +
                       std::to_string(token.size()) + " characters");
}

// Judges the reply to M2's login.
Outcome judgeSealedReply(const Exchange& exchange, std::string_view secret) {
  if (!exchange.accepted()) {
    return Outcome::broken(exchange.evidence() + " (expected an accepted login to examine)");
  }
  Result<Envelope> envelope = readEnvelope(exchange.reading.data);
  if (!envelope.ok()) {
    return Outcome::info("data is not sealed: the client reads the token from it directly");
  }
  return judgeSealedData(envelope.value, secret);
}

}  // namespace

Outcome validLogin(CheckSession& session, const Deadline& deadline) {
  Result<std::string> body = sealEnvelope(devicePayload(session.target()), session.secret());
  Result<http::Request> request = body.ok() ? loginRequest(session.target(), std::move(body.value))
                                            : Result<http::Request>(body.error);
  Exchange exchange = session.send("M1", "", request, deadline);
  if (!exchange.answered()) {
    Outcome outcome = Outcome::broken(exchange.describe());
    outcome.cases.push_back(subCase(exchange, "an accepted login", false));
    if (isUnreachable(exchange)) {
      outcome.unreachable = printableExcerpt(exchange.failure.message(), kErrorLimit);
    }
    return outcome;
  }
  // Read as the client reads it, so that a pass means the client gets its token.
  ClientLogin login;
  login.name = "M1";
  login.sent = true;
  login.run = login::readReply(exchange.body, session.secret());
  login.run.status = exchange.status;
  Outcome outcome = Outcome::kept(login.describe());
  if (!login.gotToken()) {
    if (login.run.outcome == login::Outcome::ok)
      outcome.evidence += " (expected a non-empty token)";
    outcome = Outcome::broken(outcome.evidence + "; " + exchange.contents());
  }
  outcome.cases.push_back(subCase(exchange, "an accepted login", login.gotToken()));
  return outcome;
}

Outcome sealedReply(CheckSession& session, const Deadline& deadline) {
  Result<std::string> body = sealEnvelope(devicePayload(session.target()), session.secret());
  Result<http::Request> request = body.ok() ? loginRequest(session.target(), std::move(body.value))
                                            : Result<http::Request>(body.error);
  Exchange exchange = session.send("M2", "", request, deadline);
  Outcome outcome = judgeSealedReply(exchange, session.secret());
  outcome.cases.push_back(subCase(exchange, "an accepted login", exchange.accepted()));
  return outcome;
}

Outcome latency(CheckSession& session, const Deadline& deadline) {
  std::vector<std::chrono::nanoseconds> answered;
  int accepted = 0;
  int sent = 0;
  std::string firstOther;  // the first login that did not give a token
  std::string stopped;
  while (sent < kLatencyLogins) {
    ClientLogin login = runClientLogin(session, "I1 login " + std::to_string(sent + 1), deadline);
    if (!login.sent) {
      stopped = "the scenario's deadline passed";
      break;
    }
    ++sent;
    if (login.answered()) answered.push_back(login.run.trace.timings.total);
    if (login.gotToken()) {
      ++accepted;
    } else if (firstOther.empty()) {
      firstOther = "login " + std::to_string(sent) + ": " + login.describe();
    }
    if (!login.answered() && login.run.error.kind() == ErrorKind::timeout) {
      stopped = "no reply in time";
      break;
    }
  }
  std::string evidence = std::to_string(sent) + " logins";
  if (!stopped.empty()) {
    evidence += " of " + std::to_string(kLatencyLogins) + " (stopped: " + stopped + ")";
  }
  if (answered.empty()) {
    return Outcome::info(evidence + ", no reply" + (firstOther.empty() ? "" : "; " + firstOther));
  }
  evidence += ", " + std::to_string(accepted) + " with a token: median " +
              millisecondsText(median(answered)) + ", slowest " +
              millisecondsText(*std::max_element(answered.begin(), answered.end()));
  if (answered.size() != static_cast<std::size_t>(sent)) {
    evidence += " over " + std::to_string(answered.size()) + " replies";
  }
  if (!firstOther.empty()) evidence += "; first without: " + firstOther;
  return Outcome::info(std::move(evidence));
}

Outcome httpVersion(CheckSession& session, const Deadline& /*deadline*/) {
  const std::string& version = session.httpVersion();
  if (version.empty()) return Outcome::skipped("no connection to the server was made");
  const Target& target = session.target();
  Result<url::HttpUrl> base = url::parseHttpUrl(target.baseUrl, url::Schemes::httpAndHttps);
  bool https = base.ok() && base.value.https;
  if (version == "2") {
    return Outcome::info(https ? "HTTP/2: the server picked h2 by ALPN"
                               : "HTTP/2 with prior knowledge (h2c)");
  }
  if (target.http2.use == http::Http2Use::never) return Outcome::info("HTTP/1.1 (--http1.1)");
  if (target.http2.use == http::Http2Use::priorKnowledge && !https) {
    return Outcome::info("HTTP/1.1: the server does not speak HTTP/2 with prior knowledge (h2c)");
  }
  return Outcome::info(https ? "HTTP/1.1: the server did not pick h2 by ALPN" : "HTTP/1.1");
}

}  // namespace check
