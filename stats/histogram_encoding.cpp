#include "stats/histogram_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

namespace stats {
namespace {

constexpr std::uint32_t kEncodingCookie = 0x1c849303 | 0x10;
constexpr std::uint32_t kCompressedCookie = 0x1c849304 | 0x10;
// The low nibble of a cookie's last byte is the version; the high one carries flags.
constexpr std::uint32_t cookieBase(std::uint32_t cookie) {
  return cookie & ~std::uint32_t{0xf0};
}
constexpr std::size_t kHeaderBytes = 40;
constexpr std::size_t kCompressedHeaderBytes = 8;
constexpr std::size_t kMaxWordBytes = 9;

void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

std::uint64_t getBigEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// ZigZag, then LEB128 with at most nine bytes: eight of seven bits, a ninth of eight.
void putWord(std::string& out, std::int64_t signedValue) {
  auto value = (static_cast<std::uint64_t>(signedValue) << 1) ^
               static_cast<std::uint64_t>(signedValue >> 63);
  for (int i = 0; i < 8; ++i) {
    if ((value >> 7) == 0) {
      out += static_cast<char>(value);
      return;
    }
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Reads one word at `at`; false when the bytes end inside it.
bool getWord(std::string_view bytes, std::size_t& at, std::int64_t& word) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return false;
    auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) {
      value |= static_cast<std::uint64_t>(byte) << 56;
      break;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  word = static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
  return true;
}

std::string encodePlain(const Histogram& histogram) {
  const HistogramLayout& layout = histogram.layout();
  std::size_t used = histogram.usedLength();
  std::string out;
  out.reserve(kHeaderBytes + used * 2);
  putBigEndian(out, kEncodingCookie, 4);
  putBigEndian(out, 0, 4);  // the payload's length, set below
  putBigEndian(out, 0, 4);  // normalizing index offset
  putBigEndian(out, static_cast<std::uint64_t>(layout.digits()), 4);
  putBigEndian(out, static_cast<std::uint64_t>(layout.lowest()), 8);
  putBigEndian(out, static_cast<std::uint64_t>(layout.highest()), 8);
  putBigEndian(out, std::bit_cast<std::uint64_t>(1.0), 8);  // integer-to-double ratio
  for (std::size_t i = 0; i < used;) {
    std::uint64_t count = histogram.countAt(i++);
    if (count != 0) {
      putWord(out, static_cast<std::int64_t>(count));
      continue;
    }
    std::int64_t zeros = 1;
    while (i < used && histogram.countAt(i) == 0) {
      ++zeros;
      ++i;
    }
    putWord(out, zeros > 1 ? -zeros : 0);
  }
  std::uint64_t payload = out.size() - kHeaderBytes;
  for (int b = 0; b < 4; ++b)
    out[4 + static_cast<std::size_t>(b)] = static_cast<char>((payload >> (24 - 8 * b)) & 0xff);
  return out;
}

// Owns one zlib inflate stream.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }

  void input(std::string_view bytes) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
  }

  // Inflates until `out` holds `want` bytes or the stream ends. Returns the zlib status.
  int fill(std::string& out, std::size_t want) {
    std::size_t had = out.size();
    out.resize(want);
    stream_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    stream_.avail_out = static_cast<uInt>(want - had);
    int status = Z_OK;
    while (stream_.avail_out > 0 && status == Z_OK) status = inflate(&stream_, Z_NO_FLUSH);
    out.resize(want - stream_.avail_out);
    return status;
  }

  std::string reason(int status) const {
    if (stream_.msg != nullptr) return stream_.msg;
    return status == Z_MEM_ERROR ? "out of memory" : "unexpected end of data";
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

Error decodeError(std::string message) {
  return Error(ErrorKind::decode, std::move(message));
}

Error unknownCookie(std::uint32_t cookie) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", cookie);
  return decodeError(std::string("unknown histogram encoding cookie ") + text);
}

// Why inflating stopped short of the bytes wanted: the data ended, or it is corrupt.
Error shortInflateError(int status, const Inflater& inflater) {
  if (status == Z_STREAM_END || status == Z_BUF_ERROR)
    return decodeError("histogram encoding cut short");
  return decodeError("corrupt compressed histogram: " + inflater.reason(status));
}

// The zlib stream of a compressed encoding, after its cookie and declared length are checked.
Result<std::string_view> compressedStream(std::string_view bytes) {
  if (bytes.size() < kCompressedHeaderBytes) return decodeError("histogram encoding cut short");
  auto cookie = static_cast<std::uint32_t>(getBigEndian(bytes, 0, 4));
  if (cookieBase(cookie) != cookieBase(kCompressedCookie)) return unknownCookie(cookie);
  std::uint64_t compressedLength = getBigEndian(bytes, 4, 4);
  if (compressedLength > bytes.size() - kCompressedHeaderBytes)
    return decodeError("histogram encoding cut short");
  if (compressedLength < bytes.size() - kCompressedHeaderBytes)
    return decodeError("histogram encoding longer than declared");
  return bytes.substr(kCompressedHeaderBytes);
}

// Inflates the rest of a payload of `payloadLength` bytes into `plain` (which holds the
// header), and checks that the stream ends right after it. `status` is the last inflate's.
Error inflatePayload(Inflater& inflater, int status, std::string& plain,
                     std::uint64_t payloadLength) {
  if (status != Z_STREAM_END) status = inflater.fill(plain, kHeaderBytes + payloadLength);
  if (plain.size() < kHeaderBytes + payloadLength) return shortInflateError(status, inflater);
  if (status == Z_STREAM_END) return Error();
  // Everything declared is in; the stream must end right here.
  std::size_t declared = plain.size();
  status = inflater.fill(plain, declared + 1);
  if (plain.size() > declared) return decodeError("histogram encoding longer than declared");
  if (status != Z_STREAM_END && status != Z_OK && status != Z_BUF_ERROR)
    return decodeError("corrupt compressed histogram: " + inflater.reason(status));
  return Error();
}

// The nonzero counts of a payload, by index, each index checked against `layout`.
Result<std::vector<std::pair<std::size_t, std::uint64_t>>> decodeCounts(
    std::string_view payload, const HistogramLayout& layout) {
  std::vector<std::pair<std::size_t, std::uint64_t>> counts;
  std::size_t at = 0;
  std::uint64_t index = 0;
  while (at < payload.size()) {
    std::int64_t word = 0;
    if (!getWord(payload, at, word)) return decodeError("histogram encoding cut short");
    if (word < 0) {
      // A run of zero counts.
      if (word == INT64_MIN) return decodeError("histogram counts beyond its range");
      index += static_cast<std::uint64_t>(-word);
      if (index > layout.countsLength()) return decodeError("histogram counts beyond its range");
      continue;
    }
    if (index >= layout.countsLength()) return decodeError("histogram counts beyond its range");
    if (word > 0) counts.emplace_back(static_cast<std::size_t>(index), word);
    ++index;
  }
  return counts;
}

}  // namespace

std::string encodeCompressed(const Histogram& histogram) {
  std::string plain = encodePlain(histogram);
  uLongf room = compressBound(static_cast<uLong>(plain.size()));
  std::string out(kCompressedHeaderBytes + room, '\0');
  int status = compress2(reinterpret_cast<Bytef*>(out.data() + kCompressedHeaderBytes), &room,
                         reinterpret_cast<const Bytef*>(plain.data()),
                         static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  out.resize(kCompressedHeaderBytes + room);
  std::string header;
  putBigEndian(header, kCompressedCookie, 4);
  putBigEndian(header, room, 4);
  out.replace(0, kCompressedHeaderBytes, header);
  return out;
}

Error addEncoded(std::string_view bytes, Histogram& into) {
  Result<std::string_view> stream = compressedStream(bytes);
  if (!stream.ok()) return stream.error;

  Inflater inflater;
  if (!inflater.ok()) throw std::bad_alloc();
  inflater.input(stream.value);
  std::string plain;
  int status = inflater.fill(plain, kHeaderBytes);
  if (plain.size() < kHeaderBytes) return shortInflateError(status, inflater);
  auto innerCookie = static_cast<std::uint32_t>(getBigEndian(plain, 0, 4));
  if (cookieBase(innerCookie) != cookieBase(kEncodingCookie)) return unknownCookie(innerCookie);
  std::uint64_t payloadLength = getBigEndian(plain, 4, 4);
  auto indexOffset = static_cast<std::int32_t>(getBigEndian(plain, 8, 4));
  auto digits = static_cast<std::int32_t>(getBigEndian(plain, 12, 4));
  auto lowest = static_cast<std::int64_t>(getBigEndian(plain, 16, 8));
  auto highest = static_cast<std::int64_t>(getBigEndian(plain, 24, 8));
  if (indexOffset != 0 || !HistogramLayout::valid(lowest, highest, digits))
    return decodeError("histogram parameters out of range");
  HistogramLayout layout(lowest, highest, digits);
  if (payloadLength > layout.countsLength() * kMaxWordBytes)
    return decodeError("histogram counts beyond its range");
  if (Error error = inflatePayload(inflater, status, plain, payloadLength)) return error;

  // Decode every count before touching `into`.
  auto counts = decodeCounts(std::string_view(plain).substr(kHeaderBytes), layout);
  if (!counts.ok()) return counts.error;
  for (const auto& [i, count] : counts.value) {
    std::int64_t value = layout.valueAt(i);
    into.record(value, count);
  }
  return Error();
}

}  // namespace stats
