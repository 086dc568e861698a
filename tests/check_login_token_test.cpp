// Reading the token of an accepted login the way the client reads it, and the requests the
// check builds.
#include <gtest/gtest.h>

#include <string>

#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/login_token.h"

namespace {

constexpr std::string_view kSecret = "check-test-secret-01";

std::string sealed(std::string_view plaintext, std::string_view secret = kSecret) {
  Result<Sealed> result = aesEncryptWithNonce(plaintext, secret, "18a2b3c4d5e6f708");
  return writeEnvelope(Envelope{result.value.data, result.value.nonce});
}

struct TokenCase {
  const char* what;
  std::string data;
  bool sealed;
  std::string token;
  std::string problem;
};

TEST(ReadLoginToken, FollowsTheSealedAndTheUnsealedPath) {
  const TokenCase cases[] = {
      {"sealed token", sealed(R"({"token":"abc123"})"), true, "abc123", ""},
      {"sealed, wrong secret", sealed(R"({"token":"abc123"})", "another-secret"), true, "",
       "sealed data does not open: UnPadding error"},
      {"sealed, not JSON", sealed("token=abc"), true, "",
       "opened data is not a login reply: invalid character 'o' in literal true (expecting 'r')"},
      {"sealed, empty token", sealed(R"({"token":""})"), true, "",
       "opened data has an empty token"},
      {"object without data and time reads as an empty envelope", R"({"token":"abc"})", true, "",
       "sealed data does not open: UnPadding error"},
      {"unsealed object with a numeric time", R"({"time":1765800000,"token":"abc"})", false, "abc",
       ""},
      {"unsealed, empty token", R"({"time":1,"token":""})", false, "",
       "unsealed data has no token"},
      {"unsealed string", R"("abc")", false, "",
       "unsealed data is not a login reply: cannot read JSON string into an object record"},
      {"no data member", "", false, "", "no data member"},
  };
  for (const TokenCase& c : cases) {
    check::TokenReading reading = check::readLoginToken(c.data, kSecret);
    EXPECT_EQ(reading.sealed, c.sealed) << c.what;
    EXPECT_EQ(reading.token, c.token) << c.what;
    EXPECT_EQ(reading.problem, c.problem) << c.what;
  }
}

TEST(CheckRequests, TheClientsLoginRequest) {
  check::Target target{"http://127.0.0.1:8080", "/v1/auth/login/device", "device_login/test"};
  EXPECT_EQ(check::loginUrl(target), "http://127.0.0.1:8080/v1/auth/login/device");
  EXPECT_EQ(check::devicePayload(),
            R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})");
  Result<http::Request> request = check::loginRequest(target, "{}");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value.method, "POST");
  EXPECT_EQ(request.value.body, "{}");
  ASSERT_EQ(request.value.headers.size(), 3u);
  EXPECT_EQ(request.value.headers[0].name + ": " + request.value.headers[0].value,
            "Content-Type: application/json");
  EXPECT_EQ(request.value.headers[1].name + ": " + request.value.headers[1].value,
            "Login-Type: device");
  EXPECT_EQ(request.value.headers[2].name + ": " + request.value.headers[2].value,
            "X-App-Id: test-script");
}

TEST(CheckRequests, SealedEnvelopesOpenWithTheSecret) {
  Result<std::string> body =
      check::sealEnvelopeWithNonce(check::devicePayload(), kSecret, "18a2b3c4d5e6f708");
  ASSERT_TRUE(body.ok());
  Result<Envelope> envelope = readEnvelope(body.value);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope.value.Time, "18a2b3c4d5e6f708");
  Result<std::string> plaintext = aesDecrypt(envelope.value.Data, kSecret, envelope.value.Time);
  ASSERT_TRUE(plaintext.ok());
  EXPECT_EQ(plaintext.value, check::devicePayload());
}

TEST(CheckRequests, AnUnknownPathBesideTheLoginPath) {
  EXPECT_EQ(check::unknownPath("/v1/auth/login/device"), "/v1/auth/login/no-such-endpoint");
  EXPECT_EQ(check::unknownPath("/login"), "/no-such-endpoint");
  EXPECT_EQ(check::unknownPath("/"), "/no-such-endpoint");
}

}  // namespace
