#include "scripts/envelope_cipher.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "base/ascii.h"
#include "sys/large_buffer.h"
#include "text/base64.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace {

constexpr std::size_t kBlockSize = AES_BLOCK_SIZE;  // 16
static_assert(SHA256_DIGEST_SIZE == AES256_KEY_SIZE);

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::uint8_t* bytesOf(std::string& text) {
  return reinterpret_cast<std::uint8_t*>(text.data());
}

// nettle_cipher_func for the CBC driver.
void decryptBlocks(const void* context, std::size_t length, std::uint8_t* dst,
                   const std::uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(context), length, dst, src);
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
  const std::string key = generateKey(keyStr);
  std::uint8_t iv[kBlockSize];
  std::memcpy(iv, generateIv(nonce, keyStr).data(), kBlockSize);

  aes256_ctx context;
  aes256_set_encrypt_key(&context, bytesOf(key));

  // PKCS#7: 1 to 16 bytes, each holding the count; a whole block when already aligned.
  const std::size_t padding = kBlockSize - plainText.size() % kBlockSize;
  const std::size_t total = plainText.size() + padding;
  std::string data;
  large_buffer::reserve(data, (total + 2) / 3 * 4);
  // A chunk at a time: padded, encrypted in place, appended as base64. Chunks are whole
  // blocks and whole three-byte groups, so their base64 texts join without padding.
  constexpr std::size_t kChunk = 3 * kBlockSize * 1024;
  std::string chunk(std::min(kChunk, total), '\0');
  for (std::size_t done = 0; done < total;) {
    const std::size_t size = std::min(kChunk, total - done);
    const std::size_t fromText =
        plainText.size() > done ? std::min(size, plainText.size() - done) : 0;
    if (fromText != 0) std::memcpy(chunk.data(), plainText.data() + done, fromText);
    std::memset(chunk.data() + fromText, static_cast<int>(padding), size - fromText);
    cbc_aes256_encrypt(&context, iv, size, bytesOf(chunk), bytesOf(chunk));
    base64::appendEncoded(data, std::string_view(chunk).substr(0, size));
    done += size;
  }
  return Sealed{std::move(data), std::string(nonce)};
}

Result<std::string> aesDecrypt(std::string_view cipherText, std::string_view keyStr,
                               std::string_view ivStr) {
  Result<std::string> decoded = base64::decode(cipherText);
  if (decoded.error) return decoded.error;
  // The decoded ciphertext is decrypted in place and becomes the plaintext.
  std::string text = std::move(decoded.value);

  const std::string key = generateKey(keyStr);
  std::uint8_t iv[kBlockSize];
  std::memcpy(iv, generateIv(ivStr, keyStr).data(), kBlockSize);

  if (text.size() % kBlockSize != 0) {
    return Error(ErrorKind::crypto, "ciphertext is not a multiple of the block size");
  }
  if (!text.empty()) {
    aes256_ctx context;
    aes256_set_decrypt_key(&context, bytesOf(key));
    cbc_decrypt(&context, decryptBlocks, kBlockSize, iv, text.size(), bytesOf(text), bytesOf(text));
  }

  // Lenient unpadding: the last byte says how many bytes to drop; they are not compared.
  if (text.empty() || static_cast<unsigned char>(text.back()) > text.size()) {
    return Error(ErrorKind::crypto, "UnPadding error");
  }
  text.resize(text.size() - static_cast<unsigned char>(text.back()));
  return text;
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
