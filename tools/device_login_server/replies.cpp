#include "tools/device_login_server/replies.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "net/gzip.h"
#include "scripts/envelope_cipher.h"
#include "sys/errno_text.h"
#include "text/json_writer.h"

namespace server {
namespace {

// Random bytes from the kernel, taken 256 at a time per thread and handed out once each,
// so that a busy server makes one system call for many tokens.
class RandomBytes {
 public:
  Error take(unsigned char* bytes, std::size_t size) {
    if (size > pool_.size()) return Error(ErrorKind::io, "getrandom: request too large");
    if (pool_.size() - used_ < size) {
      if (::getrandom(pool_.data(), pool_.size(), 0) != static_cast<ssize_t>(pool_.size())) {
        return Error(ErrorKind::io, "getrandom: " + errnoText(errno));
      }
      used_ = 0;
    }
    std::memcpy(bytes, pool_.data() + used_, size);
    std::memset(pool_.data() + used_, 0, size);  // no byte is handed out twice
    used_ += size;
    return Error();
  }

 private:
  std::array<unsigned char, 256> pool_{};  // getrandom never splits up to 256 bytes
  std::size_t used_ = pool_.size();
};

// A fresh random token: 32 lowercase hexadecimal digits.
Result<std::string> newToken() {
  thread_local RandomBytes random;
  unsigned char bytes[16];
  if (Error error = random.take(bytes, sizeof bytes)) return error;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

}  // namespace

std::string_view outcomeLabel(Outcome outcome) {
  static constexpr std::string_view kLabels[kOutcomeCount] = {
      "token",   "fixed_reply",  "redirect",   "healthy",     "form_refused",
      "headers", "not_envelope", "nonce_text", "stale_nonce", "envelope",
      "replay",  "too_old",      "not_found",  "method",      "too_large",
      "framing", "malformed",    "internal",   "unanswered"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

bool isRefusal(Outcome outcome) {
  switch (outcome) {
    case Outcome::token:
    case Outcome::fixedReply:
    case Outcome::redirect:
    case Outcome::healthy:
    case Outcome::unanswered:
      return false;
    default:
      return true;
  }
}

Answer refusal(int code, std::string_view message, Outcome outcome) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":";
  json::appendString(body, message);
  body += "}";
  Answer answer;
  answer.status = code;
  answer.code = code;
  answer.outcome = outcome;
  answer.body = std::move(body);
  answer.note = "refused: " + std::string(message);
  return answer;
}

Answer unopenedEnvelope(std::string_view reason) {
  Answer answer = refusal(401, "envelope does not hold a login sealed under the shared secret",
                          Outcome::envelope);
  answer.note += ": ";
  answer.note += reason;
  return answer;
}

Answer redirect(std::string location, std::string note) {
  Answer answer;
  answer.status = 307;
  answer.outcome = Outcome::redirect;
  answer.location = std::move(location);
  answer.note = std::move(note);
  return answer;
}

Answer tokenReply(ReplyForm form, const EnvelopeKey& key) {
  Result<std::string> token = newToken();
  if (!token.ok()) return refusal(500, "no token: " + token.error.message(), Outcome::internal);
  std::string body = R"({"code":200,"message":"ok","data":)";
  Answer answer;
  if (form == ReplyForm::unsealed) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    body += "{\"time\":" + std::to_string(seconds.count()) + ",\"token\":";
    json::appendString(body, token.value);
    body += "}}";
    answer.note = "token issued, unsealed";
  } else {
    Result<Sealed> sealed =
        key.seal(json::writeObject({{"token", token.value}}), nonceText(unixNanosNow()));
    if (!sealed.ok())
      return refusal(500, "sealing the reply failed: " + sealed.error.message(), Outcome::internal);
    body += writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
    body += "}";
    answer.note = "token issued, sealed";
  }
  answer.code = 200;
  answer.outcome = Outcome::token;
  answer.body = std::move(body);
  return answer;
}

void compressBody(Answer& answer) {
  if (answer.body.empty() || answer.fixedBody != nullptr) return;
  Result<std::string> compressed = gzip::compress(answer.body);
  if (!compressed.ok()) return;
  answer.body = std::move(compressed.value);
  answer.gzipped = true;
  answer.note += ", gzip";
}

}  // namespace server
