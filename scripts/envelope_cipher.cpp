#include "scripts/envelope_cipher.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "base/ascii.h"
#include "scripts/envelope_key.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace {

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::uint8_t* bytesOf(std::string& text) {
  return reinterpret_cast<std::uint8_t*>(text.data());
}

}  // namespace

std::string generateKey(std::string_view key) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, key.size(), bytesOf(key));
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&context, digest.size(), bytesOf(digest));
  return digest;
}

std::string generateIv(std::string_view iv, std::string_view key) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, iv.size(), bytesOf(iv));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&context, sizeof digest, digest);
  std::string joined;
  joined.reserve(2 * sizeof digest + key.size());
  for (std::uint8_t byte : digest) {
    joined.push_back(ascii::hexDigit(byte >> 4));
    joined.push_back(ascii::hexDigit(byte));
  }
  joined.append(key);
  return generateKey(joined);
}

std::string nonceText(std::int64_t unixNanos) {
  // The magnitude as unsigned, so that the most negative count has one too.
  std::uint64_t magnitude = static_cast<std::uint64_t>(unixNanos);
  if (unixNanos < 0) magnitude = ~magnitude + 1;
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = ascii::hexDigit(static_cast<unsigned>(magnitude));
    magnitude >>= 4;
  } while (magnitude != 0);
  std::string text;
  text.reserve(count + 1);
  if (unixNanos < 0) text.push_back('-');
  while (count > 0) text.push_back(digits[--count]);
  return text;
}

std::int64_t unixNanosNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

Result<Sealed> aesEncrypt(std::string_view plainText, std::string_view keyStr) {
  return aesEncryptWithNonce(plainText, keyStr, nonceText(unixNanosNow()));
}

Result<Sealed> aesEncryptWithNonce(std::string_view plainText, std::string_view keyStr,
                                   std::string_view nonce) {
  return EnvelopeKey(keyStr).seal(plainText, nonce);
}

Result<std::string> aesDecrypt(std::string_view cipherText, std::string_view keyStr,
                               std::string_view ivStr) {
  return EnvelopeKey(keyStr).open(cipherText, ivStr);
}

std::string writeEnvelope(const Envelope& envelope) {
  // Written member by member rather than through a map so that a big `data` is not copied
  // once more; the bytes are those of json::writeObject ("data" sorts before "time").
  std::string out;
  out.reserve(envelope.Data.size() + envelope.Time.size() + 20);
  out.append("{\"data\":");
  json::appendString(out, envelope.Data);
  out.append(",\"time\":");
  json::appendString(out, envelope.Time);
  out.push_back('}');
  return out;
}

Result<Envelope> readEnvelope(std::string_view json) {
  Result<EnvelopeView> view = readEnvelopeView(json);
  if (view.error) return view.error;
  return Envelope{std::string(view.value.Data.view()), std::string(view.value.Time.view())};
}

Result<EnvelopeView> readEnvelopeView(std::string_view json) {
  EnvelopeView envelope;
  Error error = json::readRecord(json, {{"data", &envelope.Data}, {"time", &envelope.Time}});
  if (error) return error;
  return envelope;
}
