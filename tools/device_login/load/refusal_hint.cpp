#include "tools/device_login/load/refusal_hint.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace device_login {
namespace {

// `text` holds `word`, letter case aside (`word` is written in lowercase).
bool mentions(std::string_view text, std::string_view word) {
  auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                           [](char a, char b) { return ascii::toLower(a) == b; });
  return found != text.end();
}

template <std::size_t N>
bool mentionsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return mentions(text, word); });
}

constexpr std::array<std::string_view, 8> kHeaderWords = {
    "header", "app id", "app-id", "app_id", "appid", "login-type", "login type", "content-type"};
constexpr std::array<std::string_view, 8> kClockWords = {
    "clock", "fresh", "stale", "skew", "window", "in the past", "in the future", "older than"};
constexpr std::array<std::string_view, 3> kReplayWords = {"replay", "already used", "reused"};
constexpr std::array<std::string_view, 6> kSecretWords = {"secret",  "envelope", "seal",
                                                          "decrypt", "padding",  "cipher"};

}  // namespace

std::string refusalHint(std::int64_t code, std::string_view message) {
  if (mentionsAny(message, kHeaderWords))
    return "does the server want another --app-id, --login-type or -H header?";
  if (mentionsAny(message, kClockWords))
    return "is this machine's clock in step with the server's?";
  if (mentionsAny(message, kReplayWords)) return "does something on the way send requests twice?";
  if (mentionsAny(message, kSecretWords) || code == 401)
    return "does the server share this secret?";
  if (code == 403) return "is this device allowed to log in (--identifier, --app-id)?";
  return "the server's message says why";
}

}  // namespace device_login
