// The device-login test client: one login exchange with the server, every stage reported on
// standard output. The request half seals the login payload of a fixed test device and posts
// it; the reply half interprets what came back. Every outcome ends with exit status 0.
//
// Building with DEVICE_LOGIN_NO_MAIN leaves out `main` and the request half, so that a fuzz
// target can include this file and drive `reportReply` in process.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "net/http_client.h"
#include "scripts/envelope_cipher.h"
#include "scripts/shared_secret.h"
#include "sys/console.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace {

// The run values. Only the shared secret is supplied at start.
constexpr std::string_view kBaseUrl = "http://127.0.0.1:8080";
constexpr std::string_view kLoginPath = "/v1/auth/login/device";
constexpr std::string_view kIdentifier = "test-device-001";
constexpr std::string_view kDeviceUserAgent = "TestDevice/1.0";
constexpr std::string_view kContentType = "application/json";
constexpr std::string_view kLoginType = "device";
constexpr std::string_view kAppId = "test-script";
constexpr std::chrono::seconds kRequestTimeLimit{10};
constexpr std::string_view kHttpUserAgent = "test_device_login/" DLT_VERSION;

// The reply's outer object. `Data` views the member's raw text inside the reply body.
struct OuterResponse {
  std::int64_t Code = 0;
  std::string Message;
  std::string_view Data;
};

struct LoginResponse {
  std::string Token;
};

// The report of the reply body: refusal, unsealed data or sealed data, then the token. Prints
// one outcome line at most (none when unsealed data carries no token). `respBody` must stay
// alive until the call returns.
void reportReply(std::string_view respBody, std::string_view secret) {
  OuterResponse outer;
  if (Error error = json::readRecord(
          respBody, {{"code", &outer.Code}, {"message", &outer.Message}, {"data", &outer.Data}})) {
    console::print({"[ERROR] parse response: ", error.message(), "\n"});
    return;
  }
  if (outer.Code != 200) {
    console::print(
        {"[FAIL] 登录失败: code=", std::to_string(outer.Code), " message=", outer.Message, "\n"});
    return;
  }

  Result<Envelope> encResp = readEnvelope(outer.Data);
  if (!encResp.ok()) {
    console::print({"响应 data 非加密格式，直接解析: ", outer.Data, "\n"});
    LoginResponse loginResp;
    if (!json::readRecord(outer.Data, {{"token", &loginResp.Token}}) && !loginResp.Token.empty()) {
      console::print({"[OK] Token: ", loginResp.Token, "\n"});
    }
    return;
  }

  Result<std::string> decrypted = aesDecrypt(encResp.value.Data, secret, encResp.value.Time);
  // The ciphertext text is no longer needed: give its memory back before the plaintext is
  // read. (Assigning an empty text would keep the capacity.)
  std::string().swap(encResp.value.Data);
  if (!decrypted.ok()) {
    console::print({"[ERROR] decrypt response: ", decrypted.error.message(), "\n"});
    return;
  }
  console::print({"解密后响应: ", decrypted.value, "\n\n"});
  LoginResponse loginResp;
  if (Error error = json::readRecord(decrypted.value, {{"token", &loginResp.Token}})) {
    console::print({"[ERROR] parse decrypted: ", error.message(), "\n"});
    return;
  }
  console::print({"[OK] Token: ", loginResp.Token, "\n"});
}

}  // namespace

#ifndef DEVICE_LOGIN_NO_MAIN
namespace {

// The whole run: banner, payload, sealed request body, exchange, raw reply, reply report.
void runLogin(std::string_view secret) {
  console::print({"=== 设备登录测试 ===\n"});
  console::print({"Server:     ", kBaseUrl, "\n"});
  console::print({"Identifier: ", kIdentifier, "\n"});
  console::print({"\n"});

  // Writing a text map cannot fail, so there is no payload error to report.
  std::string payload =
      json::writeObject({{std::string("identifier"), std::string(kIdentifier)},
                         {std::string("user_agent"), std::string(kDeviceUserAgent)}});
  console::print({"原始请求体: ", payload, "\n"});

  Result<Sealed> sealed = aesEncrypt(payload, secret);
  if (!sealed.ok()) {
    console::print({"[ERROR] encrypt: ", sealed.error.message(), "\n"});
    return;
  }
  std::string encBody =
      writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
  console::print({"加密请求体: ", encBody, "\n\n"});

  std::string url(kBaseUrl);
  url += kLoginPath;
  Result<http::Request> request = http::newRequest("POST", std::move(url), std::move(encBody));
  if (!request.ok()) {
    console::print({"[ERROR] new request: ", request.error.message(), "\n"});
    return;
  }
  http::setHeader(request.value, "Content-Type", std::string(kContentType));
  http::setHeader(request.value, "Login-Type", std::string(kLoginType));
  http::setHeader(request.value, "X-App-Id", std::string(kAppId));

  http::Options options;
  options.timeout = kRequestTimeLimit;
  options.userAgent = kHttpUserAgent;
  Result<http::Response> response = http::send(request.value, options);
  if (!response.ok()) {
    console::print({"[ERROR] request failed: ", response.error.message(), "\n"});
    return;
  }
  // A body cut short (deadline, closed connection, corrupt gzip) is reported as what arrived;
  // its error is deliberately not printed.
  const std::string& respBody = response.value.body;
  console::print({"HTTP Status: ", std::to_string(response.value.status), "\n"});
  console::print({"原始响应:   ", respBody, "\n\n"});
  reportReply(respBody, secret);
  // The reply body is released here, once, when `response` goes out of scope.
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away must not end the run
  try {
    Result<std::string> secret = secret::readSharedSecret();
    if (!secret.ok()) {
      console::print({"[ERROR] ", secret.error.message(), "\n"});
      return 0;
    }
    runLogin(secret.value);
  } catch (const std::bad_alloc&) {
    // Everything the run held has been released by now, so this short print can allocate.
    try {
      console::print({"[ERROR] out of memory\n"});
    } catch (...) {
    }
  } catch (const std::exception& failure) {
    try {
      console::print({"[ERROR] unexpected failure: ", failure.what(), "\n"});
    } catch (...) {
    }
  } catch (...) {
    try {
      console::print({"[ERROR] unexpected failure\n"});
    } catch (...) {
    }
  }
  return 0;
}
#endif
