// The key of one shared secret for sealing and opening envelopes (scripts/envelope_cipher.h),
// derived once: the secret's SHA-256 and the AES-256 key schedules of both directions, for a
// process that seals or opens many envelopes under one secret. Each envelope's IV is still
// derived from its own nonce text and the secret, so the bytes are those of
// aesEncryptWithNonce and aesDecrypt.
#pragma once

#include <nettle/aes.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "scripts/envelope_cipher.h"

class EnvelopeKey {
 public:
  explicit EnvelopeKey(std::string_view secret);

  // aesEncryptWithNonce under this key's secret.
  Result<Sealed> seal(std::string_view plainText, std::string_view nonce) const;

  // aesDecrypt under this key's secret, with the same errors.
  Result<std::string> open(std::string_view cipherText, std::string_view nonce) const;

 private:
  std::string secret_;
  aes256_ctx encrypt_{};
  aes256_ctx decrypt_{};
};
