#include "sys/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "sys/errno_text.h"

namespace interrupt {
namespace {

std::atomic<int> gEventFd{-1};
std::atomic<int> gSignal{0};

void restoreDefaults() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGINT, &defaults, nullptr);
  ::sigaction(SIGTERM, &defaults, nullptr);
}

extern "C" void onInterrupt(int signal) {
  int savedErrno = errno;
  int expected = 0;
  restoreDefaults();
  if (!gSignal.compare_exchange_strong(expected, signal)) {
    // A second interrupt raced this one past the restore: end as it asks.
    ::raise(signal);
  }
  std::uint64_t one = 1;
  ssize_t written = ::write(gEventFd.load(), &one, sizeof one);
  static_cast<void>(written);
  errno = savedErrno;
}

}  // namespace

Error catchInterrupts() {
  if (gEventFd.load() >= 0) return Error();
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(ErrorKind::io, "eventfd: " + errnoText(errno));
  gEventFd.store(fd);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaddset(&action.sa_mask, SIGINT);
  ::sigaddset(&action.sa_mask, SIGTERM);
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return Error(ErrorKind::io, "sigaction: " + errnoText(errno));
  }
  return Error();
}

int interruptFd() {
  return gEventFd.load();
}

int interruptSignal() {
  return gSignal.load();
}

}  // namespace interrupt
