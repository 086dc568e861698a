// The reply report on an arbitrary reply body, driven in process with a fixed secret: the
// JSON reader on the outer object, the envelope, the opening and the token read, with every
// console line written to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#define DEVICE_LOGIN_NO_MAIN
#ifndef DLT_VERSION
#define DLT_VERSION "fuzz"
#endif
// The run's own source unit, without main: its report functions are internal to it.
#include "scripts/test_device_login.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {
// The secret under which the seeds' sealed replies were made.
constexpr std::string_view kFuzzSecret = "fuzz-secret-0123456x";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  login::RunResult result;
  login::Report report(login::Rendering::console, result);
  login::reportReply(body, kFuzzSecret, report);
  return 0;
}
