// The scenarios of valid logins: the client's own login (M1), the sealed form of a login reply
// (M2) and the latency of the client's logins in a row (I1).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"
#include "tools/device_login/check/client_login.h"
#include "tools/device_login/check/evidence_text.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr int kLatencyLogins = 20;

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

}  // namespace

Outcome validLogin(CheckSession& session, const Deadline& deadline) {
  ClientLogin login = runClientLogin(session, "M1", deadline);
  if (login.gotToken()) return Outcome::kept(login.describe());
  std::string evidence = login.describe();
  if (login.run.outcome == login::Outcome::ok) evidence += " (expected a non-empty token)";
  return Outcome::broken(std::move(evidence));
}

Outcome sealedReply(CheckSession& session, const Deadline& deadline) {
  Result<std::string> body = sealEnvelope(devicePayload(session.target()), session.secret());
  Result<http::Request> request = body.ok() ? loginRequest(session.target(), std::move(body.value))
                                            : Result<http::Request>(body.error);
  Exchange exchange = session.send("M2", "", request, deadline);
  if (!exchange.accepted()) {
    return Outcome::broken(exchange.describe() + " (expected an accepted login to examine)");
  }
  Result<Envelope> envelope = readEnvelope(exchange.reading.data);
  if (!envelope.ok()) {
    return Outcome::info("data is not sealed: the client reads the token from it directly");
  }
  return judgeSealedData(envelope.value, session.secret());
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

}  // namespace check
