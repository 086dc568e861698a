// What the server answers: refusals as JSON objects {"code":N,"message":"..."}, tokens in the
// sealed or unsealed form, a fixed reply, and the note that the request's log line carries.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "scripts/envelope_key.h"

namespace server {

enum class ReplyForm { sealed, unsealed, refused };

// How a request ended, for the metrics: a login's outcome or the reason of a refusal.
enum class Outcome {
  token,        // a token reply
  fixedReply,   // the --reply-file reply
  redirect,     // a redirect on the way to the login
  healthy,      // GET /healthz
  formRefused,  // --reply refused
  headers,      // Content-Type, Login-Type or X-App-Id
  notEnvelope,  // a body that is not an envelope
  nonceText,    // a nonce text not written as the sealing side writes it
  staleNonce,   // outside the freshness window
  envelope,     // an envelope that does not yield a login payload
  replay,       // a nonce already used
  tooOld,       // older than the replay guard remembers
  notFound,     // another path
  method,       // another method
  tooLarge,     // a body over the limit
  framing,      // a body whose framing cannot be trusted (Content-Length, chunks)
  malformed,    // a request head that is not HTTP/1.1 (request line, header fields)
  internal,     // the server could not make its reply
  unanswered,   // ended without a reply
};
inline constexpr std::size_t kOutcomeCount = static_cast<std::size_t>(Outcome::unanswered) + 1;

// The outcome's label in the metrics: "token", "replay", ...
std::string_view outcomeLabel(Outcome outcome);

// Whether the outcome is a refusal of the request.
bool isRefusal(Outcome outcome);

struct Answer {
  int status = 200;
  int code = 0;  // the reply's JSON code, 0 when it has none
  Outcome outcome = Outcome::internal;
  std::string body;
  std::string location;                    // for redirects
  std::string allow;                       // for 405: the methods the path takes
  std::string note;                        // what the log line says about it
  const std::string* fixedBody = nullptr;  // sent instead of `body`, without a copy
  bool gzipped = false;                    // `body` is gzip-encoded
  bool plainText = false;                  // `body` is text/plain, not JSON
  bool close = false;                      // close the connection after the reply
};

// A refusal with HTTP status and reply code `code`: {"code":<code>,"message":<message>}.
Answer refusal(int code, std::string_view message, Outcome outcome);

// The one refusal for every envelope that does not yield a login payload, whatever the
// reason inside it; `reason` goes to the log line only.
Answer unopenedEnvelope(std::string_view reason);

// A redirect (307) to `location`.
Answer redirect(std::string location, std::string note);

// A successful login in `form` (sealed or unsealed) with a fresh random token; the sealed
// form seals {"token":...} under `key`.
Answer tokenReply(ReplyForm form, const EnvelopeKey& key);

// Gzip-encodes the answer's body when it has one; on failure it stays as it is.
void compressBody(Answer& answer);

}  // namespace server
