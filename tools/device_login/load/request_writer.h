// The login request of the test device, sealed afresh for every send: the same payload,
// envelope, headers and request bytes as test_device_login's, with a nonce that no other
// request of this process has used.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "net/url.h"
#include "scripts/envelope_key.h"

namespace device_login {

// The nonce for the next seal: the wall clock in Unix nanoseconds, moved on to one
// nanosecond after the last nonce handed out (by any thread) when the clock has not
// advanced past it.
std::int64_t nextUniqueNonce();

// What a login says of the device, by default the test device's.
struct LoginFields {
  std::string identifier = "test-device-001";  // "{n}": the request's number
  std::string deviceUserAgent = "TestDevice/1.0";
  std::string loginType = "device";
  std::string appId = "test-script";
  std::vector<http::Header> extraHeaders;  // set after the three login headers, as spelled
};

class LoginRequestWriter {
 public:
  // `target` is the parsed URL of base URL and path; `userAgent` the HTTP User-Agent;
  // `route` says whether the requests go to an HTTP proxy (absolute form, its credentials).
  LoginRequestWriter(url::HttpUrl target, std::string_view secret, std::string userAgent,
                     const LoginFields& fields, transport::Route route = {});

  // The whole request (head and sealed envelope body) under a fresh nonce, for the request
  // numbered `number`.
  Result<std::string> next(std::uint64_t number);

  // For HTTP/2: the sealed envelope body alone, under a fresh nonce, and the request's
  // fields for a body of `bodySize` bytes (pseudo-header fields first, names in lower case),
  // valid until the next call.
  Result<std::string> nextBody(std::uint64_t number);
  const std::vector<std::pair<std::string, std::string>>& http2Fields(std::size_t bodySize);

  // The secret's key, which also opens the replies.
  const EnvelopeKey& key() const { return key_; }

 private:
  url::HttpUrl target_;
  EnvelopeKey key_;  // the secret's, derived once
  std::string identifier_;
  std::string deviceUserAgent_;
  bool numbered_ = false;  // the identifier holds "{n}"
  std::string payload_;    // when it does not
  http::Request request_;
  http::Options options_;
  transport::Route route_;
  std::string head_;  // the head for a body of headBodySize_ bytes
  std::size_t headBodySize_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;  // for a body of fieldsBodySize_
  std::size_t fieldsBodySize_ = 0;
};

}  // namespace device_login
