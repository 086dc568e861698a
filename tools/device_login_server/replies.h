// What the server answers: refusals as JSON objects {"code":N,"message":"..."}, tokens in the
// sealed or unsealed form, a fixed reply, and the note that the request's log line carries.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace server {

enum class ReplyForm { kSealed, kUnsealed, kRefused };

struct Answer {
  int status = 200;
  int code = 0;  // the reply's JSON code, 0 when it has none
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
Answer refusal(int code, std::string_view message);

// The one refusal for every envelope that does not yield a login payload, whatever the
// reason inside it; `reason` goes to the log line only.
Answer unopenedEnvelope(std::string_view reason);

// A redirect (307) to `location`.
Answer redirect(std::string location, std::string note);

// A successful login in `form` (kSealed or kUnsealed) with a fresh random token; the sealed
// form seals {"token":...} under `secret`.
Answer tokenReply(ReplyForm form, std::string_view secret);

// Gzip-encodes the answer's body when it has one; on failure it stays as it is.
void compressBody(Answer& answer);

}  // namespace server
