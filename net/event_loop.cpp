#include "net/event_loop.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "sys/errno_text.h"

namespace {

Error systemError(const char* call) {
  return Error(ErrorKind::io, std::string(call) + ": " + errnoText(errno));
}

}  // namespace

Result<EventLoop> EventLoop::create() {
  FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return systemError("epoll_create1");
  return EventLoop(std::move(epoll));
}

Error EventLoop::watch(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return systemError("epoll_ctl");
  return Error();
}

Error EventLoop::change(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) return systemError("epoll_ctl");
  return Error();
}

void EventLoop::forget(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

Result<int> EventLoop::wait(std::span<epoll_event> events, std::int64_t timeoutNanos) {
  timespec timeout{};
  timespec* limit = nullptr;
  if (timeoutNanos >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeoutNanos / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeoutNanos % 1'000'000'000);
    limit = &timeout;
  }
  int count =
      ::epoll_pwait2(epoll_.get(), events.data(), static_cast<int>(events.size()), limit, nullptr);
  if (count < 0) {
    if (errno == EINTR) return 0;
    return systemError("epoll_pwait2");
  }
  return count;
}
