// Scripted servers for the end-to-end tests of `device_login check`: a login server that keeps
// every rule the check drives it through, and the same server with one rule broken. Each is a
// rule for scripted::Server (tests/support/scripted_server.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "scripts/envelope_cipher.h"
#include "tests/support/scripted_server.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace check_servers {

inline constexpr std::string_view kLoginPath = "/v1/auth/login/device";
inline constexpr std::size_t kBodyLimit = 64 * 1024;
inline constexpr std::int64_t kSkewNanos = 300'000'000'000;  // the freshness window: 300 s

// The rule a broken server breaks.
enum class Fault {
  none,
  acceptsAnyEnvelope,  // every well-formed login request gets a token, whatever its body
  htmlRefusals,        // every refusal is an HTML page with status 500
  noReplayGuard,       // the same envelope is accepted again
  wantsOtherAppId,     // refuses every request whose X-App-Id is not "other"
  paddingOracle,       // tells an envelope that does not unpad from one that is not a login
  limitsToTwoLogins,   // after two accepted logins, refuses every request ("too many requests")
};

inline std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    default:
      return "Internal Server Error";
  }
}

// Parses a nonce text (lowercase hex without leading zeros) into nanoseconds.
inline bool readNonce(std::string_view text, std::int64_t& nanos) {
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  nanos = static_cast<std::int64_t>(value);
  return true;
}

// The nonce of every token reply, so that accepted replies are the same bytes in every run.
inline constexpr std::string_view kReplyNonce = "18c0ffee12345678";

// A device-login server that checks requests as the check expects, but for `fault`.
class LoginServer {
 public:
  LoginServer(std::string secret, Fault fault) : secret_(std::move(secret)), fault_(fault) {}

  scripted::Step answer(const scripted::ParsedRequest& request) {
    if (fault_ == Fault::limitsToTwoLogins && accepted_ >= 2) {
      return refuse(429, "too many requests");
    }
    if (request.target != kLoginPath) return refuse(404, "no such endpoint");
    if (request.method != "POST") return refuse(405, "method not allowed");
    if (request.body.size() > kBodyLimit) return refuse(413, "request body too large");
    std::string headers = headerProblem(request);
    if (!headers.empty()) return refuse(400, headers);
    if (fault_ == Fault::acceptsAnyEnvelope) return accept();
    Result<Envelope> envelope = readEnvelope(request.body);
    if (!envelope.ok()) return refuse(400, "body is not an envelope");
    std::int64_t sealedAt = 0;
    if (!readNonce(envelope.value.Time, sealedAt)) return refuse(400, "malformed nonce");
    std::int64_t skew = unixNanosNow() - sealedAt;
    if (skew > kSkewNanos || skew < -kSkewNanos) return refuse(401, "nonce out of window");
    Result<std::string> plaintext = aesDecrypt(envelope.value.Data, secret_, envelope.value.Time);
    if (fault_ == Fault::paddingOracle) {
      if (!plaintext.ok())
        return refuse(401, "envelope does not open: " + plaintext.error.message());
      if (json::validate(plaintext.value)) return refuse(400, "sealed payload is not JSON");
    }
    std::string identifier;
    if (!plaintext.ok() || json::readRecord(plaintext.value, {{"identifier", &identifier}}) ||
        identifier.empty()) {
      return refuse(401, "envelope does not open");
    }
    if (fault_ != Fault::noReplayGuard) {
      std::lock_guard lock(mutex_);
      if (!seen_.insert(envelope.value.Time).second) return refuse(409, "nonce already used");
    }
    return accept();
  }

 private:
  // Why the login headers are not as this server wants them; empty when they are.
  std::string headerProblem(const scripted::ParsedRequest& request) const {
    for (auto [name, value] :
         {std::pair{"Content-Type", "application/json"}, std::pair{"Login-Type", "device"},
          std::pair{"X-App-Id", fault_ == Fault::wantsOtherAppId ? "other" : "test-script"}}) {
      std::vector<std::string> values = request.values(name);
      if (values.size() != 1 || values.front() != value) {
        return std::string("header ") + name + " must be " + value;
      }
    }
    return "";
  }

  scripted::Step accept() {
    ++accepted_;
    Result<Sealed> token =
        aesEncryptWithNonce(R"({"token":"tok-0123456789abcdef"})", secret_, kReplyNonce);
    std::string body = R"({"code":200,"message":"ok","data":)" +
                       writeEnvelope(Envelope{token.value.data, token.value.nonce}) + "}";
    return scripted::reply(scripted::httpReply(200, "OK", body));
  }

  scripted::Step refuse(int status, std::string_view message) const {
    if (fault_ == Fault::htmlRefusals) {
      std::string page = "<html><body><h1>500 Internal Server Error</h1></body></html>";
      return scripted::reply(
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
          "Content-Length: " +
          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    }
    std::string body = "{\"code\":" + std::to_string(status) + ",\"message\":";
    json::appendString(body, message);
    body += "}";
    return scripted::reply(scripted::httpReply(status, reason(status), body));
  }

  std::string secret_;
  Fault fault_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::atomic<int> accepted_{0};
};

}  // namespace check_servers
