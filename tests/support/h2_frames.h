// HTTP/2 frames written byte by byte, for servers that the tests script: the frame header of
// RFC 9113 section 4.1 and header blocks in HPACK's simplest form (every field a literal
// without indexing, no Huffman coding), which any decoder must accept. Nothing here comes
// from the client's own HTTP/2 code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace h2frames {

enum Type : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
enum Flag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8 };
// SETTINGS identifiers.
enum Setting : std::uint16_t { kMaxConcurrentStreams = 3 };

inline void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string out;
  std::size_t size = payload.size();
  out += static_cast<char>((size >> 16) & 0xff);
  out += static_cast<char>((size >> 8) & 0xff);
  out += static_cast<char>(size & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffffU);
  out += payload;
  return out;
}

// An HPACK integer with a prefix of `bits` bits, the first byte's other bits `high`.
inline void putInteger(std::string& out, std::size_t value, int bits, std::uint8_t high) {
  std::size_t limit = (std::size_t{1} << bits) - 1;
  if (value < limit) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}

inline std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal without indexing, new name
    putInteger(block, name.size(), 7, 0);
    block += name;
    putInteger(block, value.size(), 7, 0);
    block += value;
  }
  return block;
}

// A HEADERS frame, and CONTINUATION frames after it when the block is over 16384 bytes.
inline std::string headers(std::uint32_t stream,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           bool endStream) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string block = headerBlock(fields);
  std::string out;
  std::size_t at = 0;
  bool first = true;
  do {
    std::string_view piece = std::string_view(block).substr(at, kMaxFrame);
    at += piece.size();
    std::uint8_t flags = at >= block.size() ? kEndHeaders : 0;
    if (first && endStream) flags |= kEndStream;
    out += frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (at < block.size());
  return out;
}

inline std::string data(std::uint32_t stream, std::string_view bytes, bool endStream) {
  return frame(kData, endStream ? kEndStream : 0, stream, bytes);
}

inline std::string settings() {
  return frame(kSettings, 0, 0, "");
}

// A SETTINGS frame with these identifiers and values.
inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id & 0xff);
    put32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

// A SETTINGS frame with one setting, e.g. SETTINGS_INITIAL_WINDOW_SIZE (4).
inline std::string settings(std::uint16_t id, std::uint32_t value) {
  std::string payload;
  payload += static_cast<char>(id >> 8);
  payload += static_cast<char>(id & 0xff);
  put32(payload, value);
  return frame(kSettings, 0, 0, payload);
}

inline std::string windowUpdate(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment & 0x7fffffffU);
  return frame(kWindowUpdate, 0, stream, payload);
}

inline std::string settingsAck() {
  return frame(kSettings, kAck, 0, "");
}

inline std::string rstStream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

inline std::string goaway(std::uint32_t lastStream, std::uint32_t code,
                          std::string_view debug = "") {
  std::string payload;
  put32(payload, lastStream);
  put32(payload, code);
  payload += debug;
  return frame(kGoaway, 0, 0, payload);
}

}  // namespace h2frames
