#include "tools/device_login/load/request_writer.h"

#include <utility>

#include "scripts/envelope_cipher.h"
#include "scripts/test_device_login.h"
#include "text/json_writer.h"
#include "tools/device_login/request_options.h"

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

LoginRequestWriter::LoginRequestWriter(url::HttpUrl target, std::string_view secret,
                                       std::string userAgent, const LoginFields& fields,
                                       transport::Route route)
    : target_(std::move(target)),
      key_(secret),
      identifier_(fields.identifier),
      deviceUserAgent_(fields.deviceUserAgent),
      numbered_(fields.identifier.find("{n}") != std::string::npos),
      route_(std::move(route)) {
  // The request headers in test_device_login's order.
  if (!numbered_) {
    payload_ = json::writeObject({{"identifier", identifier_}, {"user_agent", deviceUserAgent_}});
  }
  request_.method = "POST";
  http::setHeader(request_, "Content-Type", login::RunValues().contentType);
  http::setHeader(request_, "Login-Type", fields.loginType);
  http::setHeader(request_, "X-App-Id", fields.appId);
  for (const http::Header& header : fields.extraHeaders) {
    http::setHeader(request_, header.name, header.value);
  }
  options_.userAgent = std::move(userAgent);
}

Result<std::string> LoginRequestWriter::nextBody(std::uint64_t number) {
  const std::string payload =
      numbered_ ? json::writeObject({{"identifier", numberedIdentifier(identifier_, number)},
                                     {"user_agent", deviceUserAgent_}})
                : std::string();
  Result<Sealed> sealed = key_.seal(numbered_ ? payload : payload_, nonceText(nextUniqueNonce()));
  if (!sealed.ok()) return sealed.error;
  return writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
}

const std::vector<std::pair<std::string, std::string>>& LoginRequestWriter::http2Fields(
    std::size_t bodySize) {
  if (fields_.empty() || bodySize != fieldsBodySize_) {
    // The fields depend on the body only through its length.
    request_.body.assign(bodySize, ' ');
    fields_ = http::http2RequestFields(request_, target_, options_);
    fieldsBodySize_ = bodySize;
  }
  return fields_;
}

Result<std::string> LoginRequestWriter::next(std::uint64_t number) {
  Result<std::string> sealedBody = nextBody(number);
  if (!sealedBody.ok()) return sealedBody.error;
  std::string& body = sealedBody.value;
  if (head_.empty() || body.size() != headBodySize_) {
    // The head depends on the body only through its length: write it once per length.
    request_.body.assign(body.size(), ' ');
    std::string whole = http::requestText(request_, target_, options_, route_);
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
