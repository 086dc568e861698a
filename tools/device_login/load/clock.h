// The load run's clock: monotonic nanoseconds, which due times, deadlines and latencies of
// the engine and its connections are all counted in.
#pragma once

#include <time.h>

#include <cstdint>

namespace device_login {

// The monotonic clock in nanoseconds.
inline std::int64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace device_login
