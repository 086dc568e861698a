#include "tools/device_login/login_request.h"

#include <utility>

#include "scripts/envelope_cipher.h"
#include "scripts/test_device_login.h"
#include "text/json_writer.h"

namespace device_login {
namespace {

std::atomic<std::int64_t> lastNonce{0};

}  // namespace

std::int64_t nextUniqueNonce() {
  std::int64_t now = unixNanosNow();
  std::int64_t last = lastNonce.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!lastNonce.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

LoginRequestWriter::LoginRequestWriter(url::HttpUrl target, std::string secret,
                                       std::string userAgent)
    : target_(std::move(target)), secret_(std::move(secret)) {
  // The test device and the request headers, as test_device_login sends them.
  const login::RunValues values;
  payload_ = json::writeObject(
      {{"identifier", values.identifier}, {"user_agent", values.deviceUserAgent}});
  request_.method = "POST";
  http::setHeader(request_, "Content-Type", values.contentType);
  http::setHeader(request_, "Login-Type", values.loginType);
  http::setHeader(request_, "X-App-Id", values.appId);
  options_.userAgent = std::move(userAgent);
}

Result<std::string> LoginRequestWriter::next() {
  Result<Sealed> sealed = aesEncryptWithNonce(payload_, secret_, nonceText(nextUniqueNonce()));
  if (!sealed.ok()) return sealed.error;
  std::string body =
      writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
  if (head_.empty() || body.size() != headBodySize_) {
    // The head depends on the body only through its length: write it once per length.
    request_.body.assign(body.size(), ' ');
    std::string whole = http::requestText(request_, target_, options_);
    head_ = whole.substr(0, whole.size() - body.size());
    headBodySize_ = body.size();
  }
  std::string out;
  out.reserve(head_.size() + body.size());
  out += head_;
  out += body;
  return out;
}

}  // namespace device_login
