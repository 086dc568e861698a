// The lines that the client prints, built from the request body it sent, so that tests can
// compare its whole standard output byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

inline constexpr std::string_view kLoginUrl = "http://127.0.0.1:8080/v1/auth/login/device";
inline constexpr std::string_view kLoginTarget = "/v1/auth/login/device";
inline constexpr std::string_view kPayload =
    R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})";

// The banner block and the two request-body lines, printed before the exchange.
inline std::string expectedHead(std::string_view sealedBody) {
  std::string out =
      "=== 设备登录测试 ===\n"
      "Server:     http://127.0.0.1:8080\n"
      "Identifier: test-device-001\n"
      "\n"
      "原始请求体: ";
  out += kPayload;
  out += "\n加密请求体: ";
  out += sealedBody;
  out += "\n\n";
  return out;
}

// The status line and the raw reply line.
inline std::string expectedReply(int status, std::string_view body) {
  std::string out = "HTTP Status: " + std::to_string(status) + "\n原始响应:   ";
  out += body;
  out += "\n\n";
  return out;
}

// The line of a failed exchange.
inline std::string requestFailed(std::string_view url, std::string_view cause) {
  std::string out = "[ERROR] request failed: Post \"";
  out += url;
  out += "\": ";
  out += cause;
  out += "\n";
  return out;
}

// The sealed request body as printed on the "加密请求体: " line, or "" when there is none.
inline std::string printedSealedBody(std::string_view out) {
  constexpr std::string_view kPrefix = "\n加密请求体: ";
  std::size_t start = out.find(kPrefix);
  if (start == std::string_view::npos) return "";
  start += kPrefix.size();
  std::size_t end = out.find('\n', start);
  return std::string(out.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace e2e
