// The scenarios of valid logins: the login itself (M1), the sealed form of its reply (M2) and
// the latency of logins in a row (I1).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"
#include "tools/device_login/check/evidence_text.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/login_token.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr int kLatencyLogins = 20;

Result<http::Request> freshLogin(const CheckSession& session) {
  Result<std::string> body = sealEnvelope(devicePayload(), session.secret());
  if (!body.ok()) return body.error;
  return loginRequest(session.target(), std::move(body.value));
}

std::string tokenNote(const TokenReading& reading) {
  return std::string(", token of ") + std::to_string(reading.token.size()) + " characters in " +
         (reading.sealed ? "sealed" : "unsealed") + " data";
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

}  // namespace

Outcome validLogin(CheckSession& session, const Deadline& deadline) {
  Exchange exchange = session.send("M1", "", freshLogin(session), deadline);
  session.keepValidLogin(exchange);
  if (!exchange.accepted()) return Outcome::broken(exchange.describe());
  TokenReading token = readLoginToken(exchange.reading.data, session.secret());
  if (!token.problem.empty()) {
    return Outcome::broken(exchange.describe() + ", " + printableExcerpt(token.problem, 200));
  }
  return Outcome::kept(exchange.describe() + tokenNote(token));
}

Outcome sealedReply(CheckSession& session, const Deadline&) {
  const std::optional<Exchange>& login = session.validLogin();
  if (!login || !login->accepted()) {
    return Outcome::broken("no accepted login to examine (M1: " +
                           (login ? login->describe() : std::string("not run")) + ")");
  }
  Result<Envelope> envelope = readEnvelope(login->reading.data);
  if (!envelope.ok()) {
    return Outcome::info("data is not sealed: the token is read from it directly");
  }
  const std::string& time = envelope.value.Time;
  if (!isNonceText(time)) {
    return Outcome::broken("time " + quotedExcerpt(time, 60) +
                           " is not a nonce text (lowercase hexadecimal, no leading zeros)");
  }
  Result<std::string> plaintext = aesDecrypt(envelope.value.Data, session.secret(), time);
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

Outcome latency(CheckSession& session, const Deadline& deadline) {
  std::vector<std::chrono::nanoseconds> answered;
  int accepted = 0;
  int sent = 0;
  std::string firstOther;  // the first reply or failure that is not an accepted login
  std::string stopped;
  while (sent < kLatencyLogins) {
    if (deadline.passed()) {
      stopped = "the scenario's deadline passed";
      break;
    }
    Exchange exchange =
        session.send("I1", "login " + std::to_string(sent + 1), freshLogin(session), deadline);
    ++sent;
    if (exchange.answered()) answered.push_back(exchange.elapsed);
    if (exchange.accepted()) {
      ++accepted;
    } else if (firstOther.empty()) {
      firstOther = exchange.name() + ": " + exchange.describe();
    }
    if (exchange.timedOut()) {
      stopped = "no reply in time";
      break;
    }
  }
  if (answered.empty()) return Outcome::info(firstOther);
  std::string evidence = std::to_string(sent) + " logins";
  if (!stopped.empty()) {
    evidence += " of " + std::to_string(kLatencyLogins) + " (stopped: " + stopped + ")";
  }
  evidence += ", " + std::to_string(accepted) + " accepted: median " +
              millisecondsText(median(answered)) + ", slowest " +
              millisecondsText(*std::max_element(answered.begin(), answered.end()));
  if (answered.size() != static_cast<std::size_t>(sent)) {
    evidence += " over " + std::to_string(answered.size()) + " replies";
  }
  if (!firstOther.empty()) evidence += "; first other: " + firstOther;
  return Outcome::info(std::move(evidence));
}

}  // namespace check
