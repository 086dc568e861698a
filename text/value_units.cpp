#include "text/value_units.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace value_units {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of the number at the start of `text`: digits, an optional fraction and an
// optional exponent, with at least one digit before the exponent; 0 when there is none.
std::size_t numberLength(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = 0;
  auto skipDigits = [&] {
    while (at < text.size() && isDigit(text[at])) {
      ++at;
      ++digits;
    }
  };
  skipDigits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    skipDigits();
  }
  if (digits == 0) return 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && isDigit(text[exponent])) {
      at = exponent;
      while (at < text.size() && isDigit(text[at])) ++at;
    }
  }
  return at;
}

// Reads the number at the start of `text` and drops it from `text`; false when there is
// none. A number too large for a double reads as infinity, one too small as 0.
bool takeNumber(std::string_view& text, double& value) {
  std::size_t length = numberLength(text);
  if (length == 0) return false;
  std::string_view number = text.substr(0, length);
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    value =
        number.find("e-") == std::string_view::npos && number.find("E-") == std::string_view::npos
            ? kInfinity
            : 0;
  } else if (error != std::errc() || end != number.data() + number.size()) {
    return false;
  }
  text.remove_prefix(length);
  return true;
}

// The unit at the start of `text` (letters, or the micro sign's two bytes), dropped from it.
std::string_view takeUnit(std::string_view& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (isLetter(text[at])) {
      ++at;
    } else if (text.substr(at).starts_with("\xC2\xB5")) {
      at += 2;
    } else {
      break;
    }
  }
  std::string_view unit = text.substr(0, at);
  text.remove_prefix(at);
  return unit;
}

// A leading sign, dropped: -1 for "-", 1 for "+" or none.
double takeSign(std::string_view& text) {
  if (text.starts_with('-') || text.starts_with('+')) {
    double sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    return sign;
  }
  return 1;
}

Error malformed(const char* what, std::string_view text) {
  return Error(ErrorKind::usage,
               std::string("expected ") + what + ", got '" + std::string(text) + "'");
}

constexpr const char* kDuration = "a duration such as 30s, 1m30s or 500ms";
constexpr const char* kRate = "a rate such as 500/s, 30000/m or 100";
constexpr const char* kSize = "a size such as 1048576, 512K or 10MB";

struct Unit {
  std::string_view name;
  double seconds;
};
// From the largest down: a duration's parts follow this order.
constexpr std::array<Unit, 6> kDurationUnits = {{
    {"h", 3600},
    {"m", 60},
    {"s", 1},
    {"ms", 1e-3},
    {"us", 1e-6},
    {"\xC2\xB5s", 1e-6},
}};

// The index of `name` in kDurationUnits, with "µs" sharing "us"'s place; -1 for none.
int durationUnitRank(std::string_view name) {
  for (std::size_t i = 0; i < kDurationUnits.size(); ++i) {
    if (kDurationUnits[i].name == name) return static_cast<int>(i < 5 ? i : 4);
  }
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The power of two a size's unit stands for: "" and B 0, K 10, M 20, G 30, T 40, with or
// without B or iB after the letter, in any case; -1 for anything else.
int sizeShift(std::string_view unit) {
  if (unit.empty() || equalsIgnoringCase(unit, "b")) return 0;
  constexpr std::string_view kLetters = "kmgt";
  std::size_t letter = kLetters.find(static_cast<char>(unit[0] | 0x20));
  if (letter == std::string_view::npos) return -1;
  std::string_view rest = unit.substr(1);
  if (!rest.empty() && !equalsIgnoringCase(rest, "b") && !equalsIgnoringCase(rest, "ib")) {
    return -1;
  }
  return static_cast<int>(letter + 1) * 10;
}

}  // namespace

Result<double> parseDuration(std::string_view text) {
  std::string_view rest = text;
  double sign = takeSign(rest);
  double seconds = 0;
  int lastRank = -1;
  bool first = true;
  while (first || !rest.empty()) {
    double number = 0;
    if (!takeNumber(rest, number)) return malformed(kDuration, text);
    std::string_view unit = takeUnit(rest);
    if (unit.empty()) {
      // A bare number is seconds, and only when it is the whole duration.
      if (!first || !rest.empty()) return malformed(kDuration, text);
      seconds = number;
      break;
    }
    int rank = durationUnitRank(unit);
    if (rank <= lastRank) return malformed(kDuration, text);
    lastRank = rank;
    seconds += number * kDurationUnits[static_cast<std::size_t>(rank)].seconds;
    first = false;
  }
  return sign * seconds;
}

Result<double> parseRate(std::string_view text) {
  std::string_view rest = text;
  double sign = takeSign(rest);
  double number = 0;
  if (!takeNumber(rest, number)) return malformed(kRate, text);
  double perSecond = number;
  if (!rest.empty()) {
    if (!rest.starts_with('/')) return malformed(kRate, text);
    rest.remove_prefix(1);
    if (rest == "s") {
      perSecond = number;
    } else if (rest == "m") {
      perSecond = number / 60;
    } else if (rest == "h") {
      perSecond = number / 3600;
    } else {
      return malformed(kRate, text);
    }
  }
  return sign * perSecond;
}

Result<std::uint64_t> parseSize(std::string_view text) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::size_t digits = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  while (digits < text.size() && isDigit(text[digits])) {
    auto digit = static_cast<std::uint64_t>(text[digits++] - '0');
    if (value > (kMost - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  int shift = sizeShift(text.substr(digits));
  if (digits == 0 || shift < 0) return malformed(kSize, text);
  if (overflow || value > (kMost >> shift)) return kMost;
  return value << shift;
}

}  // namespace value_units
