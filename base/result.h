// Errors as values: a fallible operation returns its result beside an Error, which is
// empty on success and otherwise carries a kind and a one-line description.
#pragma once

#include <string>
#include <string_view>
#include <utility>

// What failed, for callers that act on a failure; the message says how, for people.
enum class ErrorKind {
  none,
  usage,     // a value the caller gave is unusable: option, URL, method, header
  io,        // reading or writing a file, the console or another local stream
  resolve,   // name lookup
  connect,   // no connection to the server
  timeout,   // a deadline passed
  tls,       // handshake, certificate or record failure
  proxy,     // the proxy refused or broke the tunnel
  protocol,  // the peer broke HTTP (malformed reply, connection closed or reset)
  redirect,  // too many redirects, or a Location that cannot be followed
  decode,    // base64 or gzip data that cannot be decoded
  crypto,    // a ciphertext or padding that cannot be opened
  json,      // a JSON text that cannot be read into its record
  memory,    // an allocation failed
};

// The kind's name as reports and JSON show it: "timeout", "json", ...
constexpr std::string_view kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::none:
      return "none";
    case ErrorKind::usage:
      return "usage";
    case ErrorKind::io:
      return "io";
    case ErrorKind::resolve:
      return "resolve";
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::proxy:
      return "proxy";
    case ErrorKind::protocol:
      return "protocol";
    case ErrorKind::redirect:
      return "redirect";
    case ErrorKind::decode:
      return "decode";
    case ErrorKind::crypto:
      return "crypto";
    case ErrorKind::json:
      return "json";
    case ErrorKind::memory:
      return "memory";
  }
  return "unknown";
}

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return kind_ != ErrorKind::none; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The same kind with `prefix` written before the description.
  Error prefixed(std::string_view prefix) const {
    std::string message(prefix);
    message += message_;
    return {kind_, std::move(message)};
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::none;
};

// A value together with an Error. When `error` is set the value is meaningless and
// callers abandon it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}      // NOLINT: implicit on purpose, `return value;`
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error(..);`

  bool ok() const { return !error; }
};
