// Numbers written as text in logs, descriptions and options, read back whole.
#pragma once

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace number_text {

// Reads all of `text` as one number in the C locale's plain form ("12", "-3", "0.25",
// "1e3"): false for an empty text, anything before or after the number, a value out of the
// type's range and, for floating types, "inf" and "nan".
template <typename Number>
bool readWhole(std::string_view text, Number& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<Number>) return std::isfinite(value);
  return true;
}

}  // namespace number_text
