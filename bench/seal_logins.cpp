// seal_logins N: writes N login envelopes, one per line, each sealing the test device's
// payload under the shared secret (DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE) with its
// own nonce (the clock now, one nanosecond apart). bench/unique_logins.lua lets wrk send
// each once, so that a server with a replay guard accepts them all.
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "scripts/envelope_cipher.h"
#include "scripts/shared_secret.h"
#include "sys/file_io.h"

int main(int argc, char** argv) {
  long count = 0;
  std::string_view text = argc == 2 ? argv[1] : "";
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (failure != std::errc() || end != text.data() + text.size() || count < 1) {
    [[maybe_unused]] Error ignored = file_io::writeAll(STDERR_FILENO, "usage: seal_logins N\n");
    return 2;
  }
  Result<std::string> secret = secret::readSharedSecret();
  if (!secret.ok()) {
    [[maybe_unused]] Error ignored =
        file_io::writeAll(STDERR_FILENO, "seal_logins: " + secret.error.message() + "\n");
    return 1;
  }
  constexpr std::string_view kPayload =
      R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})";
  std::int64_t nonce = unixNanosNow();
  std::string out;
  for (long i = 0; i < count; ++i) {
    Result<Sealed> sealed = aesEncryptWithNonce(kPayload, secret.value, nonceText(nonce + i));
    out += writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
    out += '\n';
    if (out.size() > (1 << 20)) {
      if (file_io::writeAll(STDOUT_FILENO, out)) return 1;
      out.clear();
    }
  }
  return file_io::writeAll(STDOUT_FILENO, out) ? 1 : 0;
}
