// The checks a login request must pass before it is answered with a token: its headers, the
// form and freshness of its nonce text, and the login payload it seals. Each gives the
// refusal's message; the caller chooses the code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "scripts/envelope_cipher.h"
#include "scripts/envelope_key.h"

namespace server {

// A request's header fields in the order received, names as sent.
using HeaderFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The headers every login carries: Content-Type application/json (parameters such as a
// charset allowed), Login-Type device and X-App-Id `appId`, each exactly once. The message
// names the first header that fails: `header Login-Type must be "device"`.
Error checkLoginHeaders(const HeaderFields& headers, std::string_view appId);

// The Unix nanoseconds a nonce text spells, which must be written as the sealing side writes
// it: lowercase hexadecimal without prefix or leading zeros, "-" before a negative count,
// within the signed 64-bit range.
Result<std::int64_t> readNonceText(std::string_view text);

// Refuses a nonce more than `maxSkewNanos` before or after `now`.
Error checkFreshness(std::int64_t nonce, std::int64_t now, std::int64_t maxSkewNanos);

// Checks that `plaintext` is a login payload: a JSON object with a non-empty "identifier".
Error checkLoginPayload(std::string_view plaintext);

// Opens `envelope` under `secret` and checks that it seals a login payload. The message
// says why not (the base64, the blocks, the padding, the payload) and is for the operator's
// eyes only: a client told these apart could decrypt sealed texts byte by byte.
Error openLoginPayload(const Envelope& envelope, const EnvelopeKey& key);

}  // namespace server
