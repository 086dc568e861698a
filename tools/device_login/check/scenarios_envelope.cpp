// The scenarios of broken envelopes, which the server must or should refuse: a wrong secret
// (M3), a tampered ciphertext (M4), bodies that are no envelope (M5), a replayed envelope (S1),
// nonces out of the freshness window (S2) and malformed nonce texts (S3).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "text/base64.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/request_cases.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr std::int64_t kHourNanos = 3'600'000'000'000;

// A login request whose body `makeBody` gives; its failure becomes the request's.
template <typename MakeBody>
std::function<Result<http::Request>()> loginWith(const CheckSession& session, MakeBody makeBody) {
  return [&session, makeBody]() -> Result<http::Request> {
    Result<std::string> body = makeBody();
    if (!body.ok()) return body.error;
    return loginRequest(session.target(), std::move(body.value));
  };
}

// The device payload sealed now with one byte of its ciphertext changed: in the first block,
// or in the last.
Result<std::string> tamperedEnvelope(const Target& target, std::string_view secret,
                                     bool lastBlock) {
  Result<Sealed> sealed = aesEncrypt(devicePayload(target), secret);
  if (!sealed.ok()) return sealed.error.prefixed("sealing the request: ");
  Result<std::string> ciphertext = base64::decode(sealed.value.data);
  if (!ciphertext.ok()) return ciphertext.error;
  std::size_t at = lastBlock ? ciphertext.value.size() - 1 : 0;
  ciphertext.value[at] = static_cast<char>(ciphertext.value[at] ^ 0x01);
  return writeEnvelope(Envelope{base64::encode(ciphertext.value), std::move(sealed.value.nonce)});
}

// The nonce text of the wall clock now, in capitals; the clock is read a nanosecond later
// until the text holds a letter.
std::string uppercaseNonce() {
  for (std::int64_t nanos = unixNanosNow();; ++nanos) {
    std::string text = nonceText(nanos);
    if (text.find_first_of("abcdef") == std::string::npos) continue;
    for (char& c : text) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  }
}

}  // namespace

Outcome wrongSecret(CheckSession& session, const Deadline& deadline) {
  std::string other = "not-" + session.secret();
  std::vector<RequestCase> cases;
  cases.push_back(
      {"",
       loginWith(session, [&session,
                           other] { return sealEnvelope(devicePayload(session.target()), other); }),
       kRefusal});
  return runCases(session, deadline, "M3", Control::send, cases);
}

Outcome tamperedCiphertext(CheckSession& session, const Deadline& deadline) {
  const std::string& secret = session.secret();
  std::vector<RequestCase> cases;
  cases.push_back(
      {"first block",
       loginWith(session,
                 [&session, &secret] { return tamperedEnvelope(session.target(), secret, false); }),
       kRefusal});
  cases.push_back(
      {"last block",
       loginWith(session,
                 [&session, &secret] { return tamperedEnvelope(session.target(), secret, true); }),
       kRefusal});
  return runCases(session, deadline, "M4", Control::send, cases);
}

Outcome notAnEnvelope(CheckSession& session, const Deadline& deadline) {
  const std::string& secret = session.secret();
  auto fixed = [](const std::string& body) { return [body] { return Result<std::string>(body); }; };
  std::vector<RequestCase> cases;
  cases.push_back({"empty body", loginWith(session, fixed("")), kRefusal});
  cases.push_back({"JSON array",
                   loginWith(session,
                             [&session, &secret]() -> Result<std::string> {
                               Result<std::string> envelope =
                                   sealEnvelope(devicePayload(session.target()), secret);
                               if (!envelope.ok()) return envelope;
                               return "[" + envelope.value + "]";
                             }),
                   kRefusal});
  cases.push_back({"not JSON",
                   loginWith(session,
                             [&session, &secret]() -> Result<std::string> {
                               // A valid envelope cut before its closing brace.
                               Result<std::string> envelope =
                                   sealEnvelope(devicePayload(session.target()), secret);
                               if (!envelope.ok()) return envelope;
                               envelope.value.pop_back();
                               return envelope;
                             }),
                   kRefusal});
  cases.push_back(
      {"data not base64",
       loginWith(session,
                 [&session, &secret]() -> Result<std::string> {
                   Result<Sealed> sealed = aesEncrypt(devicePayload(session.target()), secret);
                   if (!sealed.ok()) return sealed.error;
                   sealed.value.data.front() = '*';
                   return writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce});
                 }),
       kRefusal});
  return runCases(session, deadline, "M5", Control::send, cases);
}

Outcome replay(CheckSession& session, const Deadline& deadline) {
  Result<std::string> body = sealEnvelope(devicePayload(session.target()), session.secret());
  Result<http::Request> request =
      body.ok() ? loginRequest(session.target(), body.value) : Result<http::Request>(body.error);
  Exchange first = session.send("S1", "first send", request, deadline);
  SubCase firstCase = subCase(first, "an accepted login", first.accepted());
  if (!first.accepted()) {
    Outcome outcome =
        Outcome::skipped("first send: " + first.evidence() +
                         " (expected an accepted login, so that a replay can be told apart)");
    outcome.cases.push_back(std::move(firstCase));
    return outcome;
  }
  std::vector<RequestCase> cases;
  cases.push_back({"second send", [request] { return request; }, kRefusal});
  Outcome outcome = runCases(session, deadline, "S1", Control::none, cases);
  outcome.cases.insert(outcome.cases.begin(), std::move(firstCase));
  return outcome;
}

Outcome staleAndFutureNonces(CheckSession& session, const Deadline& deadline) {
  const std::string& secret = session.secret();
  auto sealedAt = [&session, &secret](std::int64_t offset) {
    return [&session, &secret, offset] {
      return sealEnvelopeWithNonce(devicePayload(session.target()), secret,
                                   nonceText(unixNanosNow() + offset));
    };
  };
  std::vector<RequestCase> cases;
  cases.push_back({"an hour old", loginWith(session, sealedAt(-kHourNanos)), kRefusal});
  cases.push_back({"an hour ahead", loginWith(session, sealedAt(kHourNanos)), kRefusal});
  return runCases(session, deadline, "S2", Control::send, cases);
}

Outcome malformedNonceText(CheckSession& session, const Deadline& deadline) {
  const std::string& secret = session.secret();
  auto sealedWith = [&session, &secret](auto nonce) {
    return [&session, &secret, nonce] {
      return sealEnvelopeWithNonce(devicePayload(session.target()), secret, nonce());
    };
  };
  std::vector<RequestCase> cases;
  cases.push_back({"uppercase time", loginWith(session, sealedWith(uppercaseNonce)), kRefusal});
  cases.push_back(
      {"empty time", loginWith(session, sealedWith([] { return std::string(); })), kRefusal});
  cases.push_back({"time not hexadecimal",
                   loginWith(session, sealedWith([] { return std::string("not-a-nonce"); })),
                   kRefusal});
  return runCases(session, deadline, "S3", Control::send, cases);
}

}  // namespace check
