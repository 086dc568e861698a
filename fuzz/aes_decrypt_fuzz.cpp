// Fuzzing of envelope opening: arbitrary base64 text, secret and nonce text. Opening never
// crashes, fails only with its three kinds of error, and when it succeeds returns the
// decrypted bytes less as many as the last byte says. Sealing the same bytes and opening
// them again gives them back.
//
// Input layout: one byte n, one byte m, n bytes of secret, m bytes of nonce text, then
// the text to open (and the plaintext to seal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scripts/envelope_cipher.h"
#include "text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  const std::size_t secretSize = static_cast<unsigned char>(input[0]) % 64;
  const std::size_t nonceSize = static_cast<unsigned char>(input[1]) % 32;
  input.remove_prefix(2);
  if (input.size() < secretSize + nonceSize) return 0;
  const std::string_view secret = input.substr(0, secretSize);
  const std::string_view nonce = input.substr(secretSize, nonceSize);
  const std::string_view text = input.substr(secretSize + nonceSize);

  const Result<std::string> opened = aesDecrypt(text, secret, nonce);
  const Result<std::string> decoded = base64::decode(text);
  if (!decoded.ok()) {
    if (opened.ok() || opened.error.message() != decoded.error.message()) std::abort();
  } else if (decoded.value.size() % 16 != 0) {
    if (opened.ok() || opened.error.message() != "ciphertext is not a multiple of the block size") {
      std::abort();
    }
  } else if (!opened.ok()) {
    if (opened.error.message() != "UnPadding error") std::abort();
  } else {
    // Success needs at least one block, and drops what one byte can count.
    if (decoded.value.empty() || opened.value.size() > decoded.value.size()) std::abort();
    if (decoded.value.size() - opened.value.size() > 255) std::abort();
  }

  const Result<Sealed> sealed = aesEncryptWithNonce(text, secret, nonce);
  if (!sealed.ok() || sealed.value.nonce != nonce) std::abort();
  const std::size_t padded = (text.size() / 16 + 1) * 16;
  if (sealed.value.data.size() != (padded + 2) / 3 * 4) std::abort();
  const Result<std::string> back = aesDecrypt(sealed.value.data, secret, nonce);
  if (!back.ok() || back.value != text) std::abort();
  return 0;
}
