#include "tools/device_login/check/time_left.h"

namespace check {

namespace {

constexpr std::int64_t kSecondsPerHour = std::int64_t{60} * 60;
constexpr std::int64_t kSecondsPerDay = 24 * kSecondsPerHour;

std::string counted(std::int64_t count, const char* unit) {
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::string daysAndHours(std::int64_t seconds) {
  return counted(seconds / kSecondsPerDay, "day") + " " +
         counted(seconds % kSecondsPerDay / kSecondsPerHour, "hour");
}

}  // namespace

std::int64_t wholeDaysLeft(std::int64_t secondsLeft) {
  return secondsLeft >= 0 ? secondsLeft / kSecondsPerDay
                          : -((-secondsLeft + kSecondsPerDay - 1) / kSecondsPerDay);
}

std::string timeLeftText(std::int64_t secondsLeft) {
  if (secondsLeft >= 0) return daysAndHours(secondsLeft) + " left";
  return "expired " + daysAndHours(-secondsLeft) + " ago";
}

}  // namespace check
