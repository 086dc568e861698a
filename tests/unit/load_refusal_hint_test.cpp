// The question a refused load run ends with, for the refusals the stand-in server words and
// for the ones other servers write: a refusal about a header or the clock is never blamed on
// the secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/device_login/load/refusal_hint.h"

namespace {

using device_login::refusalHint;

const std::string kSecret = "does the server share this secret?";
const std::string kHeader = "does the server want another --app-id, --login-type or -H header?";
const std::string kClock = "is this machine's clock in step with the server's?";
const std::string kTwice = "does something on the way send requests twice?";
const std::string kAllowed = "is this device allowed to log in (--identifier, --app-id)?";
const std::string kMessage = "the server's message says why";

struct HintCase {
  std::int64_t code;
  std::string message;
  const std::string& hint;
};

TEST(RefusalHint, FromTheMessageFirstThenTheCode) {
  const std::vector<HintCase> cases = {
      // The stand-in server's refusals.
      {401, "envelope does not hold a login sealed under the shared secret", kSecret},
      {400, "header X-App-Id must be \"other\"", kHeader},
      {400, "header Login-Type must be \"device\"", kHeader},
      {400, "header Content-Type must be \"application/json\"", kHeader},
      {401, "nonce time is 42 s in the past (more than 30 s)", kClock},
      {401, "nonce time is 7 s in the future (more than 5 s)", kClock},
      {401, "nonce older than the replay guard remembers", kClock},
      {401, "nonce already used: the request is a replay", kTwice},
      {403, "device login refused", kAllowed},
      // Other servers' words; a 401 or 403 about a header stays about the header.
      {401, "unknown APP ID", kHeader},
      {403, "invalid appId for this tenant", kHeader},
      {401, "missing header x-app-id", kHeader},
      {401, "Request expired, check your clock", kClock},
      {400, "Decryption failed", kSecret},
      {401, "unauthorized", kSecret},
      {401, "", kSecret},
      {403, "forbidden", kAllowed},
      {429, "too many requests", kMessage},
      {1001, "account locked", kMessage},
      {0, "", kMessage},
  };
  for (const HintCase& c : cases) {
    EXPECT_EQ(refusalHint(c.code, c.message), c.hint) << c.code << " " << c.message;
  }
}

}  // namespace
