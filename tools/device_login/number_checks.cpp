#include "tools/device_login/number_checks.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <string>

namespace device_login {

CLI::Validator aboveZero() {
  return CLI::Validator(
      [](const std::string& text) {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value > 0 &&
            value < 1e15) {
          return std::string();
        }
        return "must be > 0, got '" + text + "'";
      },
      "> 0");
}

CLI::Validator between(std::int64_t low, std::int64_t high) {
  std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, range](const std::string& text) {
        std::int64_t value = 0;
        if (CLI::detail::lexical_cast(text, value) && value >= low && value <= high) {
          return std::string();
        }
        return "must be " + range + ", got '" + text + "'";
      },
      range);
}

}  // namespace device_login
