#include "tools/device_login_server/login_checks.h"

#include <limits>

#include "base/ascii.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace server {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// application/json, in any letter case, with or without parameters after a semicolon.
bool isJsonMediaType(std::string_view value) {
  std::size_t semicolon = value.find(';');
  return ascii::equalsIgnoringCase(trimmed(value.substr(0, semicolon)), "application/json");
}

struct Expected {
  std::string_view name;
  std::string_view value;
  bool (*accepts)(std::string_view value, std::string_view expected);
};

bool equalsExactly(std::string_view value, std::string_view expected) {
  return value == expected;
}

bool isJson(std::string_view value, std::string_view) {
  return isJsonMediaType(value);
}

}  // namespace

Error checkLoginHeaders(const HeaderFields& headers, std::string_view appId) {
  const Expected expected[] = {{"Content-Type", "application/json", isJson},
                               {"Login-Type", "device", equalsExactly},
                               {"X-App-Id", appId, equalsExactly}};
  for (const Expected& header : expected) {
    int count = 0;
    bool accepted = false;
    for (const auto& [name, value] : headers) {
      if (!ascii::equalsIgnoringCase(name, header.name)) continue;
      ++count;
      accepted = header.accepts(value, header.value);
    }
    if (count != 1 || !accepted) {
      return Error(ErrorKind::usage, "header " + std::string(header.name) + " must be \"" +
                                         std::string(header.value) + "\"");
    }
  }
  return Error();
}

Result<std::int64_t> readNonceText(std::string_view text) {
  auto malformed = [&] {
    std::string shown;
    json::appendString(shown, text.substr(0, 40));
    return Error(ErrorKind::usage, "envelope time " + shown +
                                       " is not a nonce text (lowercase hexadecimal "
                                       "nanoseconds)");
  };
  std::string_view digits = text;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 16) return malformed();
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (!ascii::isDigit(c) && !(c >= 'a' && c <= 'f')) return malformed();
    magnitude = magnitude * 16 + static_cast<std::uint64_t>(ascii::hexValue(c));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return malformed();
  std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  // Leading zeros, "-0" and the like spell a number but not as the sealing side writes it.
  if (nonceText(value) != text) return malformed();
  return value;
}

Error checkFreshness(std::int64_t nonce, std::int64_t now, std::int64_t maxSkewNanos) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Differences in 128 bits: a nonce near either end of the range must not overflow.
  __int128 difference = static_cast<__int128>(now) - nonce;
  if (difference > maxSkewNanos || -difference > maxSkewNanos) {
    bool past = difference > 0;
    __int128 seconds = (past ? difference : -difference) / kSecond;
    return Error(ErrorKind::usage, "nonce time is " +
                                       std::to_string(static_cast<long long>(seconds)) +
                                       " s in the " + (past ? "past" : "future") + " (more than " +
                                       std::to_string(maxSkewNanos / kSecond) + " s)");
  }
  return Error();
}

Error checkLoginPayload(std::string_view plaintext) {
  std::string_view content = trimmed(plaintext);
  if (json::validate(plaintext) || content.empty() || content.front() != '{') {
    return Error(ErrorKind::json, "sealed payload is not a JSON object (wrong shared secret?)");
  }
  std::string identifier;
  if (Error error = json::readRecord(plaintext, {{"identifier", &identifier}})) {
    return Error(ErrorKind::json, "login payload: " + error.message());
  }
  if (identifier.empty()) return Error(ErrorKind::json, "login payload has no identifier");
  return Error();
}

Error openLoginPayload(const Envelope& envelope, const EnvelopeKey& key) {
  Result<std::string> plaintext = key.open(envelope.Data, envelope.Time);
  if (!plaintext.ok()) return plaintext.error;
  return checkLoginPayload(plaintext.value);
}

}  // namespace server
