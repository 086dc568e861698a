// Differential fuzzing of the base64 codec: the decoder (whole groups through lookup
// tables, the rest symbol by symbol) against a plain symbol-by-symbol reference, for
// bytes and exact error texts; and encode/decode round trips of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/base64.h"

namespace {

int symbolValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBreak(char c) {
  return c == '\n' || c == '\r';
}

// The decoding rules, one character at a time.
Result<std::string> referenceDecode(std::string_view text) {
  auto fail = [](std::size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  int group[4];
  int count = 0;
  std::size_t first = 0;
  auto emit = [&](int bytes) {
    const std::uint32_t v = std::uint32_t(group[0]) << 18 | std::uint32_t(group[1]) << 12 |
                            std::uint32_t(count > 2 ? group[2] : 0) << 6 |
                            std::uint32_t(count > 3 ? group[3] : 0);
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k)));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isBreak(c)) {
      ++i;
      continue;
    }
    if (const int v = symbolValue(static_cast<unsigned char>(c)); v >= 0) {
      if (count == 0) first = i;
      group[count++] = v;
      ++i;
      if (count == 4) {
        emit(3);
        count = 0;
      }
      continue;
    }
    if (c != '=' || count < 2) return fail(i);
    const std::size_t pad = i++;
    if (count == 2) {
      while (i < text.size() && isBreak(text[i])) ++i;
      if (i == text.size()) return fail(text.size());
      if (text[i] != '=') return fail(pad);
      ++i;
    }
    while (i < text.size() && isBreak(text[i])) ++i;
    if (i != text.size()) return fail(i);
    emit(count - 1);
    return out;
  }
  if (count != 0) return fail(first);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Result<std::string> decoded = base64::decode(input);
  const Result<std::string> expected = referenceDecode(input);
  if (decoded.ok() != expected.ok()) std::abort();
  if (decoded.ok() && decoded.value != expected.value) std::abort();
  if (!decoded.ok() && decoded.error.message() != expected.error.message()) std::abort();

  const std::string text = base64::encode(input);
  if (text.size() != (size + 2) / 3 * 4) std::abort();
  const Result<std::string> back = base64::decode(text);
  if (!back.ok() || back.value != input) std::abort();
  return 0;
}
