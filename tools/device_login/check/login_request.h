// The requests of the check: the client's login request (the test device's payload sealed in
// an envelope, posted with the three login headers, all with the client's run values of
// scripts/test_device_login.h) and the pieces to build its broken forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace check {

// Where the login endpoint is, how the check names itself, what its logins say of the device
// and how its requests travel.
struct Target {
  std::string baseUrl;    // "http://127.0.0.1:8080": scheme, host, port, no trailing slash
  std::string loginPath;  // "/v1/auth/login/device"
  std::string userAgent;  // the User-Agent of every request
  std::string identifier = "test-device-001";
  std::string deviceUserAgent = "TestDevice/1.0";
  std::string loginType = "device";
  std::string appId = "test-script";
  std::vector<http::Header> extraHeaders;  // after the three login headers, each replacing
  transport::Settings transport;           // schemes, TLS, proxies, fixed addresses
  http::Http2 http2;                       // whether requests speak HTTP/2
};

// The base URL followed by the login path.
std::string loginUrl(const Target& target);

// A path beside the login path that no server serves: its last segment replaced by
// "no-such-endpoint" ("/v1/auth/login/no-such-endpoint").
std::string unknownPath(std::string_view loginPath);

// The device's login payload, by default the test device's:
// {"identifier":"test-device-001","user_agent":"TestDevice/1.0"}.
std::string devicePayload(const Target& target);

// The three login headers, in the order the client sends them, then the extra headers.
std::vector<http::Header> loginHeaders(const Target& target);

// {"data":"<base64>","time":"<nonce>"} sealing `plaintext` under `secret` with a nonce from the
// wall clock now, or with the given nonce text.
Result<std::string> sealEnvelope(std::string_view plaintext, std::string_view secret);
Result<std::string> sealEnvelopeWithNonce(std::string_view plaintext, std::string_view secret,
                                          std::string_view nonce);

// A request to `url` (http or https) with `method`, `body` and `headers` (each set as spelled).
Result<http::Request> buildRequest(std::string method, std::string url, std::string body,
                                   const std::vector<http::Header>& headers);

// The client's login request with `body`: POST to the login URL with the three headers.
Result<http::Request> loginRequest(const Target& target, std::string body);

}  // namespace check
