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

Error illegalAt(std::size_t at) {
  return Error(ErrorKind::decode, "illegal base64 data at input byte " + std::to_string(at));
}

// The index of the first character at or after `i` that is not a line break.
std::size_t skipBreaks(std::string_view text, std::size_t i) {
  while (i < text.size() && isBreak(text[i])) ++i;
  return i;
}

// The end of a group of `count` symbols padded with the "=" at `pad`: a second "=" when
// two symbols came, then nothing but line breaks.
Error checkPadding(std::string_view text, std::size_t pad, int count) {
  std::size_t i = pad + 1;
  if (count == 2) {
    i = skipBreaks(text, i);
    if (i == text.size()) return illegalAt(text.size());
    if (text[i] != '=') return illegalAt(pad);
    ++i;
  }
  i = skipBreaks(text, i);
  if (i != text.size()) return illegalAt(i);
  return Error();
}

// The decoding rules, one character at a time.
Result<std::string> referenceDecode(std::string_view text) {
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isBreak(c)) continue;
    if (const int v = symbolValue(static_cast<unsigned char>(c)); v >= 0) {
      if (count == 0) first = i;
      group[count++] = v;
      if (count == 4) {
        emit(3);
        count = 0;
      }
      continue;
    }
    if (c != '=' || count < 2) return illegalAt(i);
    if (Error error = checkPadding(text, i, count)) return error;
    emit(count - 1);
    return out;
  }
  if (count != 0) return illegalAt(first);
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
