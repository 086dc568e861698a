// The envelope cipher: AES-256-CBC with PKCS#7 padding under a key derived from the shared
// secret and an IV derived from the secret and a nonce text that travels with the
// ciphertext. Both peers derive the same key and IV, so every step is wire contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "text/json_reader.h"

// SHA-256 of the bytes of `key`: 32 bytes. Cannot fail.
std::string generateKey(std::string_view key);

// SHA-256 of lowercase-hex(MD5(iv)) followed by `key`: 32 bytes, of which the cipher uses
// the first 16 as IV. `iv` is the nonce text; its characters are hashed, not the number
// they spell. Cannot fail.
std::string generateIv(std::string_view iv, std::string_view key);

// The nonce text for a Unix time in nanoseconds: lowercase hex, no prefix, no leading
// zeros, a leading "-" for a negative count.
std::string nonceText(std::int64_t unixNanos);

// The wall clock as Unix time in nanoseconds.
std::int64_t unixNanosNow();

struct Sealed {
  std::string data;   // base64 of the ciphertext
  std::string nonce;  // the nonce text sealed under
};

// Seals `plainText` under `keyStr` and a nonce read once from the wall clock.
Result<Sealed> aesEncrypt(std::string_view plainText, std::string_view keyStr);

// Seals under a given nonce text; equal inputs give equal outputs (test vectors, tools).
Result<Sealed> aesEncryptWithNonce(std::string_view plainText, std::string_view keyStr,
                                   std::string_view nonce);

// Opens base64 `cipherText` sealed under `keyStr` and nonce text `ivStr`. Errors: the
// base64 decoder's "illegal base64 data at input byte N"; a ciphertext that is not whole
// 16-byte blocks; "UnPadding error" for an empty result or a last byte greater than the
// length. The padding bytes are not compared: a last byte n drops n bytes, 0 drops none.
Result<std::string> aesDecrypt(std::string_view cipherText, std::string_view keyStr,
                               std::string_view ivStr);

// A sealed message on the wire: {"data":"<base64>","time":"<nonce text>"}.
struct Envelope {
  std::string Data;
  std::string Time;
};

// Compact JSON, members in key order, nothing escaped that base64 or hex could contain.
std::string writeEnvelope(const Envelope& envelope);

// Reads any JSON object whose "data" and "time" members, where present, are strings or
// null (absent or null leaves the field empty), or the literal null. Fails for empty
// text, a string, number, boolean or array, and for a data/time member of another type.
Result<Envelope> readEnvelope(std::string_view json);

// An envelope read without copying: a member that holds no escape (base64 and nonce texts
// never do) is a view into the JSON text it was read from, which must outlive it.
struct EnvelopeView {
  json::Text Data;
  json::Text Time;
};

// Reads like readEnvelope.
Result<EnvelopeView> readEnvelopeView(std::string_view json);
