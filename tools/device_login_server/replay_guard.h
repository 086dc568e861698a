// Remembers the nonces of accepted logins so that a request sent again is refused. Memory is
// bounded: nonces that have left the freshness window are forgotten (the window refuses them
// anyway), and when the guard is full the oldest nonce is forgotten first. Every nonce at or
// below the newest one forgotten that way is refused from then on, so that forgetting never
// lets a replay through. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <unordered_set>
#include <vector>

namespace server {

class ReplayGuard {
 public:
  enum class Verdict {
    firstUse,  // remembered now; later uses are replays
    replayed,  // seen before
    tooOld,    // at or below a nonce forgotten for want of room: cannot be told apart
  };

  // `capacity`: how many nonces are remembered at most (at least 1). `window`: how far, in
  // nanoseconds, a nonce may lie before the current time and still be fresh.
  ReplayGuard(std::size_t capacity, std::int64_t window);

  // Checks `nonce` (Unix nanoseconds) at the current time `now` and remembers it when it is
  // in its first use.
  Verdict admit(std::int64_t nonce, std::int64_t now);

  // How many nonces are remembered.
  std::size_t size() const;

 private:
  void forgetOldest();

  const std::size_t capacity_;
  const std::int64_t window_;
  mutable std::mutex mutex_;
  std::unordered_set<std::int64_t> seen_;
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> oldestFirst_;
  std::int64_t floor_;  // nonces at or below it are refused as too old
  bool hasFloor_ = false;
};

}  // namespace server
