// M7: the server is no padding oracle. The envelope is AES-CBC without a MAC: a server that
// answers "the padding is wrong" differently from "the padding is right but the text is not a
// login" lets anyone holding a sealed text (a captured token reply, replayed as a login
// envelope) flip ciphertext bytes and read the plaintext byte by byte from the answers. So
// envelopes that fail inside, for whatever reason, must all get the same answer: status, code,
// message and header fields but Date. Only the answers are compared, never their timing; and
// only after the correct login request (the control) was accepted, since a server that refuses
// everything answers alike for no merit of its own.
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "scripts/envelope_cipher.h"
#include "text/base64.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/request_cases.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr std::size_t kBlock = 16;

// The device payload sealed now, its last plaintext byte turned into `lastByte` the way an
// attacker would: by flipping the matching bit of the block before the last, which also
// garbles that block's plaintext. 0xff cannot be a padding length of a text this short; 1
// unpads, leaving a text that is no longer JSON.
Result<std::string> flippedLastByte(const Target& target, std::string_view secret,
                                    unsigned char lastByte) {
  std::string payload = devicePayload(target);
  Result<Sealed> sealed = aesEncrypt(payload, secret);
  if (!sealed.ok()) return sealed.error.prefixed("sealing the request: ");
  Result<std::string> ciphertext = base64::decode(sealed.value.data);
  if (!ciphertext.ok()) return ciphertext.error;
  std::string& bytes = ciphertext.value;
  if (bytes.size() < 2 * kBlock) {
    return Error(ErrorKind::usage, "the login payload seals to a single block");
  }
  auto padding = static_cast<unsigned char>(kBlock - payload.size() % kBlock);
  std::size_t at = bytes.size() - kBlock - 1;
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ padding ^ lastByte);
  return writeEnvelope(Envelope{base64::encode(bytes), std::move(sealed.value.nonce)});
}

struct Fault {
  std::string_view label;
  Result<std::string> (*envelope)(const Target& target, std::string_view secret);
};

const Fault kFaults[] = {
    {"bad padding", [](const Target& target,
                       std::string_view secret) { return flippedLastByte(target, secret, 0xff); }},
    {"not JSON", [](const Target& target,
                    std::string_view secret) { return flippedLastByte(target, secret, 0x01); }},
    {"not a login payload",
     [](const Target&, std::string_view secret) {
       return sealEnvelope(R"({"user_agent":"TestDevice/1.0"})", secret);
     }},
};

// The header fields that must match: all but Date.
std::vector<http::Header> comparedFields(const Exchange& exchange) {
  std::vector<http::Header> fields;
  for (const http::Header& field : exchange.headers) {
    if (!ascii::equalsIgnoringCase(field.name, "Date")) fields.push_back(field);
  }
  return fields;
}

// What tells two answers apart; empty when nothing does.
std::string difference(const Exchange& a, const Exchange& b) {
  if (a.status != b.status) return "status";
  if (a.reading.form != b.reading.form) return "form";
  if (a.reading.code != b.reading.code) return "code";
  if (a.reading.message != b.reading.message) return "message";
  if (a.reading.problem != b.reading.problem) return "body";
  std::vector<http::Header> first = comparedFields(a);
  std::vector<http::Header> second = comparedFields(b);
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i >= first.size()) return "header " + second[i].name;
    if (i >= second.size()) return "header " + first[i].name;
    if (!ascii::equalsIgnoringCase(first[i].name, second[i].name) ||
        first[i].value != second[i].value) {
      return "header " + first[i].name;
    }
  }
  return "";
}

}  // namespace

Outcome noPaddingOracle(CheckSession& session, const Deadline& deadline) {
  std::vector<Exchange> answers;
  Outcome outcome;
  if (std::optional<Outcome> skipped = sendControl(session, deadline, "M7", outcome.cases)) {
    return std::move(*skipped);
  }
  for (const Fault& fault : kFaults) {
    Result<std::string> body = fault.envelope(session.target(), session.secret());
    Result<http::Request> request =
        body.ok() ? loginRequest(session.target(), body.value) : Result<http::Request>(body.error);
    Exchange exchange = session.send("M7", std::string(fault.label), request, deadline);
    session.keepRefusalCandidate(exchange);
    answers.push_back(std::move(exchange));
    if (!answers.back().answered()) break;
  }
  for (const Exchange& answer : answers) {
    outcome.cases.push_back(subCase(answer, "", answer.answered()));
  }
  const Exchange& first = answers.front();
  for (const Exchange& answer : answers) {
    if (!answer.answered()) {
      outcome.kind = Outcome::Kind::broken;
      outcome.evidence =
          answer.label + ": " + answer.describe() + " (expected an answer to compare)";
      return outcome;
    }
    std::string differs = difference(first, answer);
    if (!differs.empty()) {
      outcome.kind = Outcome::Kind::broken;
      outcome.evidence = first.label + " and " + answer.label + " answered apart (" + differs +
                         "): " + first.label + ": " + first.evidence() + "; " + answer.label +
                         ": " + answer.evidence();
      return outcome;
    }
  }
  outcome.kind = Outcome::Kind::kept;
  std::string labels;
  for (const Exchange& answer : answers) {
    labels += labels.empty() ? "" : ", ";
    labels += answer.label;
  }
  outcome.evidence = labels + " answered alike: " + first.describe();
  return outcome;
}

}  // namespace check
