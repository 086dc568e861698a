#include "tools/device_login/option_validators.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace device_login {

namespace {

// A finite number for which `fits` holds; otherwise "must be <range>, got '<text>'".
CLI::Validator finiteNumber(std::function<bool(double)> fits, const std::string& range) {
  return CLI::Validator(
      [fits = std::move(fits), range](const std::string& text) {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && fits(value)) {
          return std::string();
        }
        return "must be " + range + ", got '" + text + "'";
      },
      range);
}

}  // namespace

CLI::Validator aboveZero() {
  return finiteNumber([](double value) { return value > 0 && value < 1e15; }, "> 0");
}

CLI::Validator aboveZeroUpTo(double most) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", most);
  return finiteNumber([most](double value) { return value > 0 && value <= most; },
                      std::string("> 0 and at most ") + limit);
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

namespace {

// The power of two of a size's unit: K 10, M 20, G 30 (either case); -1 for anything else.
int unitShift(char unit) {
  switch (unit) {
    case 'k':
    case 'K':
      return 10;
    case 'm':
    case 'M':
      return 20;
    case 'g':
    case 'G':
      return 30;
    default:
      return -1;
  }
}

// "65536", "64K", "1m": the bytes, from 1 to `most`; false for anything else.
bool readByteSize(std::string_view text, std::uint64_t most, std::uint64_t& bytes) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && value <= most) {
    value = value * 10 + static_cast<std::uint64_t>(text[digits++] - '0');
  }
  std::string_view unit = text.substr(digits);
  int shift = unit.empty() ? 0 : unit.size() == 1 ? unitShift(unit[0]) : -1;
  if (digits == 0 || shift < 0 || value == 0 || value > (most >> shift)) return false;
  bytes = value << shift;
  return true;
}

}  // namespace

CLI::Validator byteSize() {
  return CLI::Validator(
      [](std::string& text) {
        std::uint64_t bytes = 0;
        if (!readByteSize(text, std::uint64_t{1} << 30, bytes)) {
          return "must be a size such as 1048576, 512K or 1M (at most 1G), got '" + text + "'";
        }
        text = std::to_string(bytes);
        return std::string();
      },
      "SIZE");
}

}  // namespace device_login
