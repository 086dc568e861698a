// The device-login test client: one login exchange with the server, every stage reported on
// standard output. The request half seals the login payload of a test device and posts it;
// the reply half interprets what came back. test_device_login runs it with fixed values and
// ends with exit status 0 on every outcome; device_login login links the same unit, built
// with DEVICE_LOGIN_NO_MAIN, and runs it with values of its own (scripts/test_device_login.h).
//
// A fuzz target includes this file with DEVICE_LOGIN_NO_MAIN and drives `reportReply` in
// process.
#include "scripts/test_device_login.h"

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
#include "net/url.h"
#include "scripts/envelope_cipher.h"
#include "scripts/envelope_key.h"
#include "scripts/shared_secret.h"
#include "sys/console.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace login {
namespace {

// The reply's outer object. `Data` views the member's raw text inside the reply body.
struct OuterResponse {
  std::int64_t Code = 0;
  std::string Message;
  std::string_view Data;
};

// `Token` views the text it was read from unless it held escapes.
struct LoginResponse {
  json::Text Token;
};

// `text` as a text of its own. A view into `owner` takes over owner's buffer, cut down to
// the text, so that a big token is neither copied into fresh memory nor held twice.
std::string takeText(json::Text& text, std::string& owner) {
  if (!text.viewsInput()) return std::move(text.buffer());
  const std::string_view view = text.view();
  if (view.empty()) return {};
  const auto offset = static_cast<std::size_t>(view.data() - owner.data());
  owner.erase(0, offset);
  owner.resize(view.size());
  return std::move(owner);
}

// The console report, or nothing when the caller renders the result itself. Outcome lines
// also land in the result.
class Report {
 public:
  Report(Rendering rendering, RunResult& result)
      : shown_(rendering == Rendering::console), result_(result) {}

  void print(std::initializer_list<std::string_view> parts) const {
    if (shown_) console::print(parts);
  }

  // "[ERROR] <what><cause>": the run failed.
  void error(std::string_view what, const Error& cause) {
    result_.outcome = Outcome::error;
    result_.error = cause.prefixed(what);
    print({"[ERROR] ", result_.error.message(), "\n"});
  }

  RunResult& result() { return result_; }

 private:
  bool shown_;
  RunResult& result_;
};

// The report of the reply body: refusal, unsealed data or sealed data, then the token. Prints
// one outcome line at most (none when unsealed data carries no token). `respBody` must stay
// alive until the call returns.
void reportReply(std::string_view respBody, const EnvelopeKey& key, Report& report) {
  RunResult& result = report.result();
  OuterResponse outer;
  if (Error error = json::readRecord(
          respBody, {{"code", &outer.Code}, {"message", &outer.Message}, {"data", &outer.Data}})) {
    report.error("parse response: ", error);
    return;
  }
  result.code = outer.Code;
  if (outer.Code != 200) {
    report.print(
        {"[FAIL] 登录失败: code=", std::to_string(outer.Code), " message=", outer.Message, "\n"});
    result.outcome = Outcome::refused;
    result.message = std::move(outer.Message);
    return;
  }
  result.message = std::move(outer.Message);

  // The envelope's members are views into the reply body (base64 holds no escapes).
  Result<EnvelopeView> encResp = readEnvelopeView(outer.Data);
  if (!encResp.ok()) {
    report.print({"响应 data 非加密格式，直接解析: ", outer.Data, "\n"});
    LoginResponse loginResp;
    Error tokenError = json::readRecord(outer.Data, {{"token", &loginResp.Token}});
    if (!tokenError && !loginResp.Token.empty()) {
      report.print({"[OK] Token: ", loginResp.Token.view(), "\n"});
      result.outcome = Outcome::ok;
      result.token = std::string(loginResp.Token.view());
      return;
    }
    result.outcome = Outcome::unsealedWithoutToken;
    result.error =
        tokenError ? tokenError.prefixed("unsealed reply data without a token: ")
                   : Error(ErrorKind::protocol, "unsealed reply data without a token: empty token");
    return;
  }

  Result<std::string> decrypted = key.open(encResp.value.Data.view(), encResp.value.Time.view());
  // A ciphertext text that held escapes has its own buffer: give its memory back before the
  // plaintext is read. (Assigning an empty text would keep the capacity.)
  std::string().swap(encResp.value.Data.buffer());
  if (!decrypted.ok()) {
    report.error("decrypt response: ", decrypted.error);
    return;
  }
  report.print({"解密后响应: ", decrypted.value, "\n\n"});
  LoginResponse loginResp;
  if (Error error = json::readRecord(decrypted.value, {{"token", &loginResp.Token}})) {
    report.error("parse decrypted: ", error);
    return;
  }
  report.print({"[OK] Token: ", loginResp.Token.view(), "\n"});
  result.outcome = Outcome::ok;
  result.token = takeText(loginResp.Token, decrypted.value);
}

void reportReply(std::string_view respBody, std::string_view secret, Report& report) {
  reportReply(respBody, EnvelopeKey(secret), report);
}

// The whole run: banner, payload, sealed request body, exchange, raw reply, reply report.
void runExchange(const RunValues& values, std::string_view secret, const RunSettings& settings,
                 Report& report) {
  RunResult& result = report.result();
  report.print({"=== 设备登录测试 ===\n"});
  report.print({"Server:     ", url::withoutPassword(values.baseUrl), "\n"});
  report.print({"Identifier: ", values.identifier, "\n"});
  report.print({"\n"});

  // Writing a text map cannot fail, so there is no payload error to report.
  std::string payload = json::writeObject({{std::string("identifier"), values.identifier},
                                           {std::string("user_agent"), values.deviceUserAgent}});
  report.print({"原始请求体: ", payload, "\n"});

  Result<Sealed> sealed = aesEncrypt(payload, secret);
  if (!sealed.ok()) {
    report.error("encrypt: ", sealed.error);
    return;
  }
  std::string encBody =
      writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
  report.print({"加密请求体: ", encBody, "\n\n"});

  Result<http::Request> request =
      http::newRequest("POST", values.baseUrl + values.path, std::move(encBody),
                       values.transport.https ? url::Schemes::httpAndHttps : url::Schemes::http);
  if (!request.ok()) {
    report.error("new request: ", request.error);
    return;
  }
  http::setHeader(request.value, "Content-Type", values.contentType);
  http::setHeader(request.value, "Login-Type", values.loginType);
  http::setHeader(request.value, "X-App-Id", values.appId);
  for (const http::Header& header : values.extraHeaders) {
    http::setHeader(request.value, header.name, header.value);
  }

  http::Options options;
  options.timeout = values.timeout;
  options.shownTimeout = values.shownTimeout;
  options.maxRedirects = values.maxRedirects;
  options.userAgent = values.httpUserAgent;
  options.transport = values.transport;
  options.http2 = values.http2;
  options.onRequestHead = settings.onRequestHead;
  options.onReplyHead = settings.onReplyHead;
  options.trace = &result.trace;
  Result<http::Response> response = http::send(request.value, options);
  if (!response.ok()) {
    report.error("request failed: ", response.error);
    return;
  }
  // A body cut short (deadline, closed connection, corrupt gzip) is reported as what arrived;
  // its error is deliberately not printed.
  const std::string& respBody = response.value.body;
  result.status = response.value.status;
  report.print({"HTTP Status: ", std::to_string(response.value.status), "\n"});
  report.print({"原始响应:   ", respBody, "\n\n"});
  reportReply(respBody, secret, report);
  // The reply body is released here, once, when `response` goes out of scope.
}

}  // namespace

RunResult runLogin(const RunValues& values, const RunSettings& settings) {
  RunResult result;
  Report report(settings.rendering, result);
  try {
    Result<std::string> secret = secret::readSharedSecret();
    if (!secret.ok()) {
      report.error("", secret.error);
      return result;
    }
    runExchange(values, secret.value, settings, report);
  } catch (const std::bad_alloc&) {
    // Everything the run held has been released by now, so this short print can allocate.
    try {
      result = RunResult();
      report.error("", Error(ErrorKind::memory, "out of memory"));
    } catch (...) {
    }
  } catch (const std::exception& failure) {
    try {
      report.error("unexpected failure: ", Error(ErrorKind::memory, failure.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      report.error("", Error(ErrorKind::memory, "unexpected failure"));
    } catch (...) {
    }
  }
  return result;
}

RunResult readReply(std::string_view respBody, std::string_view secret) {
  return readReply(respBody, EnvelopeKey(secret));
}

RunResult readReply(std::string_view respBody, const EnvelopeKey& key) {
  RunResult result;
  Report report(Rendering::silent, result);
  reportReply(respBody, key, report);
  return result;
}

int exitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok:
      return 0;
    case Outcome::refused:
      return 1;
    case Outcome::error:
    case Outcome::unsealedWithoutToken:
      break;
  }
  return 2;
}

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok:
      return "ok";
    case Outcome::refused:
      return "refused";
    case Outcome::error:
    case Outcome::unsealedWithoutToken:
      break;
  }
  return "error";
}

}  // namespace login

#ifndef DEVICE_LOGIN_NO_MAIN
int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away must not end the run
  login::RunValues values;
  values.httpUserAgent = "test_device_login/" DLT_VERSION;
  static_cast<void>(login::runLogin(values, login::RunSettings()));
  return 0;
}
#endif
