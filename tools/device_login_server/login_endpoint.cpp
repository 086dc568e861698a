#include "tools/device_login_server/login_endpoint.h"

#include <utility>

#include "scripts/envelope_cipher.h"

namespace server {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace

LoginEndpoint::LoginEndpoint(const Settings& settings, std::string_view secret,
                             std::string fixedReply)
    : settings_(settings),
      key_(secret),
      fixedReply_(std::move(fixedReply)),
      guard_(static_cast<std::size_t>(settings.replayCapacity), settings.maxSkewSeconds * kSecond) {
}

Answer LoginEndpoint::answer(int redirectCounter, const HeaderFields& headers,
                             std::string_view body) {
  if (redirectCounter < settings_.redirects) {
    int next = redirectCounter + 1;
    return redirect(
        std::string(kLoginPath) + "?redirect=" + std::to_string(next),
        "redirect " + std::to_string(next) + " of " + std::to_string(settings_.redirects));
  }
  if (Error error = checkLoginHeaders(headers, settings_.appId)) {
    return refusal(400, error.message(), Outcome::headers);
  }
  Result<Envelope> envelope = readEnvelope(body);
  if (!envelope.ok()) {
    return refusal(400, "request body is not an envelope: " + envelope.error.message(),
                   Outcome::notEnvelope);
  }
  // The nonce is judged before the envelope is opened: a sealed text captured longer ago
  // than the window cannot even be tried.
  Result<std::int64_t> nonce = readNonceText(envelope.value.Time);
  if (!nonce.ok()) return refusal(400, nonce.error.message(), Outcome::nonceText);
  std::int64_t now = unixNanosNow();
  if (Error error = checkFreshness(nonce.value, now, settings_.maxSkewSeconds * kSecond)) {
    return refusal(401, error.message(), Outcome::staleNonce);
  }
  if (Error error = openLoginPayload(envelope.value, key_)) {
    return unopenedEnvelope(error.message());
  }
  ReplayGuard::Verdict verdict =
      settings_.allowReplays ? ReplayGuard::Verdict::firstUse : guard_.admit(nonce.value, now);
  switch (verdict) {
    case ReplayGuard::Verdict::firstUse:
      break;
    case ReplayGuard::Verdict::replayed:
      return refusal(401, "nonce already used: the request is a replay", Outcome::replay);
    case ReplayGuard::Verdict::tooOld:
      return refusal(401, "nonce older than the replay guard remembers", Outcome::tooOld);
  }

  if (!settings_.replyFile.empty()) {
    Answer answer;
    answer.note = "fixed reply from " + settings_.replyFile;
    answer.fixedBody = &fixedReply_;
    answer.outcome = Outcome::fixedReply;
    return answer;
  }
  if (settings_.form == ReplyForm::refused)
    return refusal(403, "device login refused", Outcome::formRefused);
  return tokenReply(settings_.form, key_);
}

}  // namespace server
