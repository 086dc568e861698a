#include "tools/device_login/number_checks.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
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

CLI::Validator byteSize() {
  return CLI::Validator(
      [](std::string& text) {
        constexpr std::uint64_t kMost = std::uint64_t{1} << 30;
        std::size_t digits = 0;
        std::uint64_t value = 0;
        for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
          value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
          if (value > kMost) break;
        }
        int shift = -1;
        if (digits == text.size()) {
          shift = 0;
        } else if (digits + 1 == text.size()) {
          char unit = text[digits];
          shift = unit == 'k' || unit == 'K'   ? 10
                  : unit == 'm' || unit == 'M' ? 20
                  : unit == 'g' || unit == 'G' ? 30
                                               : -1;
        }
        if (digits == 0 || shift < 0 || value == 0 || value > (kMost >> shift)) {
          return "must be a size such as 1048576, 512K or 1M (at most 1G), got '" + text + "'";
        }
        text = std::to_string(value << shift);
        return std::string();
      },
      "SIZE");
}

}  // namespace device_login
