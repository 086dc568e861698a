#include "tools/device_login_server/replay_guard.h"

#include <algorithm>

namespace server {

ReplayGuard::ReplayGuard(std::size_t capacity, std::int64_t window)
    : capacity_(std::max<std::size_t>(capacity, 1)), window_(window), floor_(0) {
  seen_.reserve(std::min<std::size_t>(capacity_, 1 << 16));
}

void ReplayGuard::forgetOldest() {
  seen_.erase(oldestFirst_.top());
  oldestFirst_.pop();
}

ReplayGuard::Verdict ReplayGuard::admit(std::int64_t nonce, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Nonces that left the window are refused by the freshness check; no need to hold them.
  while (!oldestFirst_.empty() && oldestFirst_.top() < now - window_) forgetOldest();
  if (hasFloor_ && nonce <= floor_) return Verdict::tooOld;
  if (seen_.contains(nonce)) return Verdict::replayed;
  if (seen_.size() >= capacity_) {
    std::int64_t oldest = oldestFirst_.top();
    if (nonce < oldest) {
      // It is itself the oldest: its first use passes, and the floor refuses it from now on.
      floor_ = hasFloor_ ? std::max(floor_, nonce) : nonce;
      hasFloor_ = true;
      return Verdict::firstUse;
    }
    forgetOldest();
    floor_ = hasFloor_ ? std::max(floor_, oldest) : oldest;
    hasFloor_ = true;
  }
  seen_.insert(nonce);
  oldestFirst_.push(nonce);
  return Verdict::firstUse;
}

std::size_t ReplayGuard::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

}  // namespace server
