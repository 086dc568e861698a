// One epoll(7) instance: the descriptors a thread waits on, each registered with a number
// that comes back with its events. Level-triggered.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "sys/file_descriptor.h"

class EventLoop {
 public:
  EventLoop() = default;  // holds no instance; use create()

  // Errors: "epoll_create1: <errno text>" (kind io).
  static Result<EventLoop> create();

  // Registers `fd` for `events` (EPOLLIN, EPOLLOUT, ...), or changes its registration.
  Error watch(int fd, std::uint32_t events, std::uint64_t key);
  Error change(int fd, std::uint32_t events, std::uint64_t key);
  // Not needed before closing `fd`: closing removes it.
  void forget(int fd);

  // Waits at most `timeoutNanos` (negative: without limit) for events, fills `events` and
  // returns their number (0 when the time passed or a signal came).
  Result<int> wait(std::span<epoll_event> events, std::int64_t timeoutNanos);

 private:
  explicit EventLoop(FileDescriptor epoll) : epoll_(std::move(epoll)) {}
  FileDescriptor epoll_;
};
