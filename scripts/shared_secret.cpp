#include "scripts/shared_secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "sys/file_io.h"

namespace secret {
namespace {

constexpr const char* kSecretVariable = "DEVICE_LOGIN_SECRET";
constexpr const char* kSecretFileVariable = "DEVICE_LOGIN_SECRET_FILE";

void dropOneTrailingLineBreak(std::string& text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
}

// Every failure names both variables so that the reader knows both ways of supplying it.
Error noSecret(std::string_view why) {
  std::string message = "no shared secret: ";
  message += why;
  return Error(ErrorKind::usage, std::move(message));
}

}  // namespace

Result<std::string> readSharedSecret() {
  try {
    if (const char* value = std::getenv(kSecretVariable); value != nullptr && *value) {
      return std::string(value);
    }
    const char* path = std::getenv(kSecretFileVariable);
    if (path == nullptr || *path == '\0') {
      return noSecret("set DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE");
    }
    Result<std::string> content = file_io::readFile(path);
    if (!content.ok()) {
      return noSecret(
          "DEVICE_LOGIN_SECRET is not set and the file named by DEVICE_LOGIN_SECRET_FILE cannot be "
          "read: " +
          content.error.message());
    }
    dropOneTrailingLineBreak(content.value);
    if (content.value.empty()) {
      return noSecret(
          "DEVICE_LOGIN_SECRET is not set and the file named by DEVICE_LOGIN_SECRET_FILE is empty");
    }
    return std::move(content.value);
  } catch (const std::bad_alloc&) {
    return noSecret("out of memory while reading it");
  }
}

}  // namespace secret
