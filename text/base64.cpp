#include "text/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/large_buffer.h"

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xff;

// Symbol value of every byte, kNotSymbol for bytes outside the alphabet ("=" included).
constexpr std::array<std::uint8_t, 256> kValue = [] {
  std::array<std::uint8_t, 256> value{};
  value.fill(kNotSymbol);
  for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  return value;
}();

// Fast path tables: kGroup.position[k][c] is symbol c in position k of a group, already shifted to
// its bits of the three output bytes, laid out so that OR-ing the four entries gives a
// word whose first three bytes in memory are the decoded bytes. A byte outside the
// alphabet sets kBadBit, which lies in the fourth byte: no symbol ever touches it.
struct GroupTables {
  std::array<std::uint32_t, 256> position[4];
};

// The word whose memory bytes are b0 b1 b2 0, whatever the byte order.
constexpr std::uint32_t inMemoryOrder(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2) {
  if constexpr (std::endian::native == std::endian::little) {
    return b0 | b1 << 8 | b2 << 16;
  } else {
    return b0 << 24 | b1 << 16 | b2 << 8;
  }
}

constexpr std::uint32_t kBadBit = std::endian::native == std::endian::little ? 1u << 24 : 1u;

constexpr GroupTables kGroup = [] {
  GroupTables tables{};
  for (int c = 0; c < 256; ++c) {
    std::uint32_t v = kValue[c];
    if (v == kNotSymbol) {
      for (auto& position : tables.position) position[c] = kBadBit;
      continue;
    }
    // Bits of a group: aaaaaabb bbbbcccc ccdddddd.
    tables.position[0][c] = inMemoryOrder(v << 2, 0, 0);
    tables.position[1][c] = inMemoryOrder(v >> 4, (v & 0xf) << 4, 0);
    tables.position[2][c] = inMemoryOrder(0, v >> 2, (v & 0x3) << 6);
    tables.position[3][c] = inMemoryOrder(0, 0, v);
  }
  return tables;
}();

inline std::uint32_t groupWord(const unsigned char* s) {
  return kGroup.position[0][s[0]] | kGroup.position[1][s[1]] | kGroup.position[2][s[2]] |
         kGroup.position[3][s[3]];
}

// Decodes whole groups of four alphabet symbols from s[i] on, as long as they come,
// writing four bytes per group (the fourth is scratch, overwritten or cut later) and
// advancing by three. Stops before the first group that holds anything else.
std::size_t decodeGroups(const unsigned char* s, std::size_t n, std::size_t i,
                         unsigned char*& out) {
  unsigned char* o = out;
  while (n - i >= 16) {
    std::uint32_t w0 = groupWord(s + i);
    std::uint32_t w1 = groupWord(s + i + 4);
    std::uint32_t w2 = groupWord(s + i + 8);
    std::uint32_t w3 = groupWord(s + i + 12);
    if ((w0 | w1 | w2 | w3) & kBadBit) break;
    std::memcpy(o, &w0, 4);
    std::memcpy(o + 3, &w1, 4);
    std::memcpy(o + 6, &w2, 4);
    std::memcpy(o + 9, &w3, 4);
    i += 16;
    o += 12;
  }
  while (n - i >= 4) {
    std::uint32_t w = groupWord(s + i);
    if (w & kBadBit) break;
    std::memcpy(o, &w, 4);
    i += 4;
    o += 3;
  }
  out = o;
  return i;
}

bool isLineBreak(unsigned char c) {
  return c == '\n' || c == '\r';
}

std::size_t skipLineBreaks(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i < n && isLineBreak(s[i])) ++i;
  return i;
}

Error illegalAt(std::size_t offset) {
  return Error(ErrorKind::decode, "illegal base64 data at input byte " + std::to_string(offset));
}

// One group read symbol by symbol, where the fast path stopped: across line breaks, up to
// padding, the end of the text or an illegal byte.
struct SlowGroup {
  enum class End {
    full,     // four symbols
    textEnd,  // the text ended before the group's first symbol
    padding,  // "=" at `at` after two or three symbols
    illegal,  // an error at input byte `at`
  };
  End end = End::full;
  std::uint32_t symbols[4] = {0, 0, 0, 0};
  int count = 0;
  std::size_t at = 0;
};

// Reads the group that starts at s[i]; `i` advances past what was read.
SlowGroup readGroupSlowly(const unsigned char* s, std::size_t n, std::size_t& i) {
  SlowGroup group;
  std::size_t first = i;  // offset of the group's first symbol
  while (group.count < 4) {
    if (i == n) {
      group.end = group.count == 0 ? SlowGroup::End::textEnd : SlowGroup::End::illegal;
      group.at = first;
      return group;
    }
    const unsigned char c = s[i];
    if (kValue[c] != kNotSymbol) {
      if (group.count == 0) first = i;
      group.symbols[group.count++] = kValue[c];
      ++i;
    } else if (isLineBreak(c)) {
      ++i;
    } else {
      group.end = c == '=' && group.count >= 2 ? SlowGroup::End::padding : SlowGroup::End::illegal;
      group.at = i;
      return group;
    }
  }
  return group;
}

constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

// Padding ends the text: "==" after two symbols, "=" after three, then only line breaks.
// `pad` is the offset of the first "="; returns the offset of the first byte that breaks the
// rule, or kNoFault.
std::size_t paddingFault(const unsigned char* s, std::size_t n, std::size_t pad, int count) {
  std::size_t i = pad + 1;
  if (count == 2) {
    i = skipLineBreaks(s, n, i);
    if (i == n) return n;
    if (s[i] != '=') return pad;
    ++i;
  }
  i = skipLineBreaks(s, n, i);
  return i == n ? kNoFault : i;
}

// Writes the first `length` of the three bytes that the group's symbols stand for.
unsigned char* writeGroup(unsigned char* o, const SlowGroup& group, int length) {
  const std::uint32_t* v = group.symbols;
  std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
  unsigned char decoded[3] = {static_cast<unsigned char>(bits >> 16),
                              static_cast<unsigned char>(bits >> 8),
                              static_cast<unsigned char>(bits)};
  std::memcpy(o, decoded, static_cast<std::size_t>(length));
  return o + length;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string text;
  large_buffer::reserve(text, (bytes.size() + 2) / 3 * 4);
  appendEncoded(text, bytes);
  return text;
}

void appendEncoded(std::string& text, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = text.size();
  text.resize(start + (n + 2) / 3 * 4, '=');
  char* o = text.data() + start;
  std::size_t i = 0;
  for (; n - i >= 3; i += 3, o += 4) {
    std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3f];
    o[2] = kAlphabet[(v >> 6) & 0x3f];
    o[3] = kAlphabet[v & 0x3f];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{s[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3f];
  } else if (n - i == 2) {
    std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3f];
    o[2] = kAlphabet[(v >> 6) & 0x3f];
  }
}

Result<std::string> decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // At most three bytes per four characters, plus the fast path's scratch byte.
  std::string bytes;
  large_buffer::reserve(bytes, n / 4 * 3 + 4);
  bytes.resize(n / 4 * 3 + 4);
  auto* const begin = reinterpret_cast<unsigned char*>(bytes.data());
  unsigned char* o = begin;
  std::size_t i = 0;
  for (;;) {
    i = decodeGroups(s, n, i, o);
    const SlowGroup group = readGroupSlowly(s, n, i);
    switch (group.end) {
      case SlowGroup::End::full:
        o = writeGroup(o, group, 3);
        continue;
      case SlowGroup::End::textEnd:
        bytes.resize(static_cast<std::size_t>(o - begin));
        return bytes;
      case SlowGroup::End::illegal:
        return illegalAt(group.at);
      case SlowGroup::End::padding:
        if (std::size_t fault = paddingFault(s, n, group.at, group.count); fault != kNoFault) {
          return illegalAt(fault);
        }
        o = writeGroup(o, group, group.count - 1);
        bytes.resize(static_cast<std::size_t>(o - begin));
        return bytes;
    }
  }
}

}  // namespace base64
