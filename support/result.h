// Errors as values: a fallible operation returns its result beside an Error, which is
// empty on success and otherwise carries a one-line description.
#pragma once

#include <string>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// A value together with an Error. When `error` is set the value is meaningless and
// callers abandon it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, `return value;`
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error(..);`

  bool ok() const { return !error; }
};
