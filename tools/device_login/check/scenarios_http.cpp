// The scenarios of the request around the envelope, which the server should check: the three
// login headers (S4), the method and the path (S5) and the size of the body (S6).
#include <string>
#include <utility>
#include <vector>

#include "text/json_writer.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/request_cases.h"
#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

constexpr std::size_t kOversizedBodyBytes = std::size_t{1024} * 1024;

// A valid login request to `path` with `method`, the login headers changed by `adjust`.
template <typename AdjustHeaders>
std::function<Result<http::Request>()> requestWith(const CheckSession& session, std::string method,
                                                   std::string path, bool withBody,
                                                   AdjustHeaders adjust) {
  return [&session, method = std::move(method), path = std::move(path), withBody,
          adjust]() -> Result<http::Request> {
    std::string body;
    if (withBody) {
      Result<std::string> envelope =
          sealEnvelope(devicePayload(session.target()), session.secret());
      if (!envelope.ok()) return envelope.error;
      body = std::move(envelope.value);
    }
    std::vector<http::Header> headers = loginHeaders(session.target());
    adjust(headers);
    return buildRequest(method, session.target().baseUrl + path, std::move(body), headers);
  };
}

auto without(std::string_view name) {
  return [name](std::vector<http::Header>& headers) {
    std::erase_if(headers, [name](const http::Header& header) { return header.name == name; });
  };
}

// A sealed login of exactly kOversizedBodyBytes: the device payload with a long "padding"
// member, its envelope followed by blanks.
Result<std::string> oversizedEnvelope(std::string_view secret) {
  // Base64 makes 4 characters of every 3 bytes; the envelope adds its keys and nonce.
  std::size_t plaintextBytes = (kOversizedBodyBytes - 64) / 4 * 3 - 16;
  std::string payload = json::writeObject({{"identifier", "test-device-001"},
                                           {"padding", std::string(plaintextBytes, 'x')},
                                           {"user_agent", "TestDevice/1.0"}});
  payload.erase(payload.find("xx"), payload.size() - plaintextBytes);  // trims the padding
  Result<std::string> envelope = sealEnvelope(payload, secret);
  if (!envelope.ok()) return envelope;
  if (envelope.value.size() < kOversizedBodyBytes) {
    envelope.value.append(kOversizedBodyBytes - envelope.value.size(), ' ');
  }
  return envelope;
}

}  // namespace

Outcome headerChecks(CheckSession& session, const Deadline& deadline) {
  const std::string& path = session.target().loginPath;
  std::vector<RequestCase> cases;
  for (std::string_view name : {"Content-Type", "Login-Type", "X-App-Id"}) {
    cases.push_back({"no " + std::string(name),
                     requestWith(session, "POST", path, true, without(name)), kRefusalOr4xx});
  }
  cases.push_back({"Login-Type: password",
                   requestWith(session, "POST", path, true,
                               [](std::vector<http::Header>& headers) {
                                 for (http::Header& header : headers) {
                                   if (header.name == "Login-Type") header.value = "password";
                                 }
                               }),
                   kRefusalOr4xx});
  return runCases(session, deadline, "S4", Control::send, cases);
}

Outcome methodAndPath(CheckSession& session, const Deadline& deadline) {
  const std::string& path = session.target().loginPath;
  auto unchanged = [](std::vector<http::Header>&) {};
  std::vector<RequestCase> cases;
  cases.push_back({"GET " + path, requestWith(session, "GET", path, false, unchanged), kStatus405});
  std::string unknown = unknownPath(path);
  cases.push_back(
      {"POST " + unknown, requestWith(session, "POST", unknown, true, unchanged), kStatus404});
  return runCases(session, deadline, "S5", Control::none, cases);
}

Outcome oversizedBody(CheckSession& session, const Deadline& deadline) {
  const std::string& secret = session.secret();
  std::vector<RequestCase> cases;
  cases.push_back({"",
                   [&session, &secret]() -> Result<http::Request> {
                     Result<std::string> body = oversizedEnvelope(secret);
                     if (!body.ok()) return body.error;
                     return loginRequest(session.target(), std::move(body.value));
                   },
                   kRefusalOr413});
  return runCases(session, deadline, "S6", Control::send, cases);
}

}  // namespace check
