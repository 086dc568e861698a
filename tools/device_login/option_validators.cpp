#include "tools/device_login/option_validators.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.h"
#include "text/value_units.h"

namespace device_login {

namespace {

// The text CLI11 then converts: a double that reads back as itself.
std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A transform that reads `text` with `read` and, when the value is above 0 and at most
// `most`, replaces it with the value as a plain number.
CLI::Validator positiveValue(Result<double> (*read)(std::string_view), double most,
                             const std::string& range) {
  return CLI::Validator(
      [read, most, range](std::string& text) {
        Result<double> value = read(text);
        if (!value.ok()) return value.error.message();
        if (!(value.value > 0 && value.value <= most)) {
          return "must be " + range + ", got '" + text + "'";
        }
        text = numberText(value.value);
        return std::string();
      },
      "");
}

}  // namespace

CLI::Validator positiveDuration(double most, const std::string& range) {
  return positiveValue(value_units::parseDuration, most, range);
}

CLI::Validator positiveRate(double most, const std::string& range) {
  return positiveValue(value_units::parseRate, most, range);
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
        Result<std::uint64_t> bytes = value_units::parseSize(text);
        if (!bytes.ok()) return bytes.error.message();
        if (bytes.value == 0 || bytes.value > std::uint64_t{1} << 30) {
          return "must be a size such as 1048576, 512K or 1M (at most 1G), got '" + text + "'";
        }
        text = std::to_string(bytes.value);
        return std::string();
      },
      "");
}

}  // namespace device_login
