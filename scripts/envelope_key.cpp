#include "scripts/envelope_key.h"

#include <nettle/cbc.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/large_buffer.h"
#include "text/base64.h"

namespace {

constexpr std::size_t kBlockSize = AES_BLOCK_SIZE;  // 16
static_assert(SHA256_DIGEST_SIZE == AES256_KEY_SIZE);

std::uint8_t* bytesOf(std::string& text) {
  return reinterpret_cast<std::uint8_t*>(text.data());
}

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// nettle_cipher_func for the CBC driver.
void decryptBlocks(const void* context, std::size_t length, std::uint8_t* dst,
                   const std::uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(context), length, dst, src);
}

}  // namespace

EnvelopeKey::EnvelopeKey(std::string_view secret) : secret_(secret) {
  const std::string key = generateKey(secret_);
  aes256_set_encrypt_key(&encrypt_, bytesOf(key));
  aes256_invert_key(&decrypt_, &encrypt_);
}

Result<Sealed> EnvelopeKey::seal(std::string_view plainText, std::string_view nonce) const {
  std::uint8_t iv[kBlockSize];
  std::memcpy(iv, generateIv(nonce, secret_).data(), kBlockSize);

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
    cbc_aes256_encrypt(&encrypt_, iv, size, bytesOf(chunk), bytesOf(chunk));
    base64::appendEncoded(data, std::string_view(chunk).substr(0, size));
    done += size;
  }
  return Sealed{std::move(data), std::string(nonce)};
}

Result<std::string> EnvelopeKey::open(std::string_view cipherText, std::string_view nonce) const {
  Result<std::string> decoded = base64::decode(cipherText);
  if (decoded.error) return decoded.error;
  // The decoded ciphertext is decrypted in place and becomes the plaintext.
  std::string text = std::move(decoded.value);

  std::uint8_t iv[kBlockSize];
  std::memcpy(iv, generateIv(nonce, secret_).data(), kBlockSize);

  if (text.size() % kBlockSize != 0) {
    return Error(ErrorKind::crypto, "ciphertext is not a multiple of the block size");
  }
  if (!text.empty()) {
    cbc_decrypt(&decrypt_, decryptBlocks, kBlockSize, iv, text.size(), bytesOf(text),
                bytesOf(text));
  }

  // Lenient unpadding: the last byte says how many bytes to drop; they are not compared.
  if (text.empty() || static_cast<unsigned char>(text.back()) > text.size()) {
    return Error(ErrorKind::crypto, "UnPadding error");
  }
  text.resize(text.size() - static_cast<unsigned char>(text.back()));
  return text;
}
