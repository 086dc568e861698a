// How long a certificate stays valid, as T1 counts and shows it.
#pragma once

#include <cstdint>
#include <string>

namespace check {

// Whole days left, rounded down; an expired certificate has a negative count (-1 for one that
// ended less than a day ago).
std::int64_t wholeDaysLeft(std::int64_t secondsLeft);

// "4 days 23 hours left", "1 day 1 hour left", "0 days 0 hours left"; for an expired one
// "expired 2 days 5 hours ago". Hours are whole, rounded down.
std::string timeLeftText(std::int64_t secondsLeft);

}  // namespace check
