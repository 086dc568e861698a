// The requests the check builds: the client's login request and its pieces.
#include <gtest/gtest.h>

#include <string>

#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"
#include "tools/device_login/check/login_request.h"

namespace {

constexpr std::string_view kSecret = "check-test-secret-01";

TEST(CheckRequests, TheClientsLoginRequest) {
  check::Target target;
  target.baseUrl = "http://127.0.0.1:8080";
  target.loginPath = "/v1/auth/login/device";
  EXPECT_EQ(check::loginUrl(target), "http://127.0.0.1:8080/v1/auth/login/device");
  EXPECT_EQ(check::devicePayload(target),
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

// The request options reach the payload and the headers; an extra header of the same name
// replaces a login header in its place among the extras, as the client sends it.
TEST(CheckRequests, TheRequestOptionsReachTheRequest) {
  check::Target target;
  target.baseUrl = "https://login.example.invalid";
  target.loginPath = "/v1/auth/login/device";
  target.identifier = "bench-7";
  target.deviceUserAgent = "Other/2.0";
  target.loginType = "kiosk";
  target.appId = "other";
  target.extraHeaders = {{"x-app-id", "override"}, {"X-Trace", "1"}};
  EXPECT_EQ(check::devicePayload(target), R"({"identifier":"bench-7","user_agent":"Other/2.0"})");
  Result<http::Request> request = check::loginRequest(target, "{}");
  ASSERT_TRUE(request.ok()) << request.error.message();
  std::string lines;
  for (const http::Header& header : request.value.headers)
    lines += header.name + ": " + header.value + "\n";
  EXPECT_EQ(lines,
            "Content-Type: application/json\nLogin-Type: kiosk\nx-app-id: override\nX-Trace: 1\n");
}

TEST(CheckRequests, SealedEnvelopesOpenWithTheSecret) {
  const check::Target target;
  Result<std::string> body =
      check::sealEnvelopeWithNonce(check::devicePayload(target), kSecret, "18a2b3c4d5e6f708");
  ASSERT_TRUE(body.ok());
  Result<Envelope> envelope = readEnvelope(body.value);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope.value.Time, "18a2b3c4d5e6f708");
  Result<std::string> plaintext = aesDecrypt(envelope.value.Data, kSecret, envelope.value.Time);
  ASSERT_TRUE(plaintext.ok());
  EXPECT_EQ(plaintext.value, check::devicePayload(target));
}

TEST(CheckRequests, AnUnknownPathBesideTheLoginPath) {
  EXPECT_EQ(check::unknownPath("/v1/auth/login/device"), "/v1/auth/login/no-such-endpoint");
  EXPECT_EQ(check::unknownPath("/login"), "/no-such-endpoint");
  EXPECT_EQ(check::unknownPath("/"), "/no-such-endpoint");
}

}  // namespace
