#include "tools/device_login/check/login_request.h"

#include <utility>

#include "base/ascii.h"
#include "scripts/envelope_cipher.h"
#include "scripts/test_device_login.h"
#include "text/json_writer.h"

namespace check {

std::string loginUrl(const Target& target) {
  return target.baseUrl + target.loginPath;
}

std::string unknownPath(std::string_view loginPath) {
  std::size_t slash = loginPath.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : loginPath.substr(0, slash);
  return std::string(parent) + "/no-such-endpoint";
}

std::string devicePayload(const Target& target) {
  return json::writeObject(
      {{"identifier", target.identifier}, {"user_agent", target.deviceUserAgent}});
}

std::vector<http::Header> loginHeaders(const Target& target) {
  std::vector<http::Header> headers = {{"Content-Type", "application/json"},
                                       {"Login-Type", target.loginType},
                                       {"X-App-Id", target.appId}};
  for (const http::Header& extra : target.extraHeaders) {
    std::erase_if(headers, [&extra](const http::Header& header) {
      return ascii::equalsIgnoringCase(header.name, extra.name);
    });
    headers.push_back(extra);
  }
  return headers;
}

namespace {

Result<std::string> envelopeText(Result<Sealed> sealed) {
  if (!sealed.ok()) return sealed.error.prefixed("sealing the request: ");
  return writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
}

}  // namespace

Result<std::string> sealEnvelope(std::string_view plaintext, std::string_view secret) {
  return envelopeText(aesEncrypt(plaintext, secret));
}

Result<std::string> sealEnvelopeWithNonce(std::string_view plaintext, std::string_view secret,
                                          std::string_view nonce) {
  return envelopeText(aesEncryptWithNonce(plaintext, secret, nonce));
}

Result<http::Request> buildRequest(std::string method, std::string url, std::string body,
                                   const std::vector<http::Header>& headers) {
  Result<http::Request> request = http::newRequest(std::move(method), std::move(url),
                                                   std::move(body), url::Schemes::httpAndHttps);
  if (!request.ok()) return request;
  for (const http::Header& header : headers) {
    http::setHeader(request.value, header.name, header.value);
  }
  return request;
}

Result<http::Request> loginRequest(const Target& target, std::string body) {
  return buildRequest("POST", loginUrl(target), std::move(body), loginHeaders(target));
}

}  // namespace check
