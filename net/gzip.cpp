#include "net/gzip.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "sys/large_buffer.h"

namespace gzip {
namespace {

// Output is written straight behind the decoded bytes, into a window of the string's
// spare capacity that is zero-filled first (std::string offers no uninitialised growth).
// The first window of a call is a few times the input, so that small pieces of input do
// not pay for large windows; a window that inflate fills is followed by one twice as
// large, up to kMaxWindow. The string grows (at least twofold) when a window does not fit.
constexpr std::size_t kMinWindow = std::size_t{4} * 1024;
constexpr std::size_t kMaxWindow = std::size_t{256} * 1024;
// zlib counts input in uInt; longer input is handed over in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;

}  // namespace

Decoder::~Decoder() {
  if (initialised_) inflateEnd(&stream_);
}

Error Decoder::decode(std::string_view input, std::string& out) {
  if (failed_) return failed_;
  if (input.empty()) return Error();
  if (!initialised_) {
    if (Error failed = start()) return failed;
  }
  try {
    while (!input.empty()) {
      std::size_t piece = std::min(input.size(), kMaxPiece);
      if (Error failed = decodePiece(input.substr(0, piece), out)) return failed;
      input.remove_prefix(piece);
    }
  } catch (const std::bad_alloc&) {
    failed_ = Error(ErrorKind::memory, "out of memory decoding gzip data");
    return failed_;
  }
  return Error();
}

Error Decoder::start() {
  // 16 + 15: a gzip wrapper around a deflate stream with a window of up to 32 KiB.
  int rc = inflateInit2(&stream_, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    failed_ = rc == Z_MEM_ERROR ? Error(ErrorKind::memory, "out of memory decoding gzip data")
                                : Error(ErrorKind::decode, "gzip decoder cannot start");
    return failed_;
  }
  initialised_ = true;
  return Error();
}

Error Decoder::decodePiece(std::string_view piece, std::string& out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream_.avail_in = static_cast<uInt>(piece.size());
  std::size_t want = std::clamp(piece.size() * 4, kMinWindow, kMaxWindow);
  do {
    int rc = inflateIntoWindow(out, want);
    if (limit_ != 0 && out.size() > limit_) {
      limitReached_ = true;
      failed_ =
          Error(ErrorKind::decode, "decoded data larger than " + std::to_string(limit_) + " bytes");
      return failed_;
    }
    if (rc == Z_STREAM_END) {
      // A member ended; more input starts the next member.
      inMember_ = false;
      inflateReset(&stream_);
      continue;
    }
    if (rc == Z_BUF_ERROR && stream_.avail_out != 0) break;  // needs more input
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failWith(rc);
  } while (stream_.avail_in > 0 || stream_.avail_out == 0);
  return Error();
}

int Decoder::inflateIntoWindow(std::string& out, std::size_t& want) {
  std::size_t old = out.size();
  // With a cap, one byte past it is enough to tell that the data is larger.
  const std::size_t window = limit_ != 0 ? std::min(want, limit_ + 1 - old) : want;
  if (out.capacity() - old < window) large_buffer::grow(out, window);
  out.resize(old + window);
  stream_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
  stream_.avail_out = static_cast<uInt>(window);
  if (stream_.avail_in > 0) inMember_ = true;
  int rc = inflate(&stream_, Z_NO_FLUSH);
  out.resize(old + window - stream_.avail_out);
  if (stream_.avail_out == 0) want = std::min(want * 2, kMaxWindow);
  return rc;
}

Error Decoder::failWith(int rc) {
  if (rc == Z_MEM_ERROR) {
    failed_ = Error(ErrorKind::memory, "out of memory decoding gzip data");
  } else {
    failed_ =
        Error(ErrorKind::decode, std::string("corrupt gzip data: ") +
                                     (stream_.msg != nullptr ? stream_.msg : "invalid stream"));
  }
  return failed_;
}

Error Decoder::finish() const {
  if (failed_) return failed_;
  if (inMember_) return Error(ErrorKind::decode, "gzip data cut short");
  return Error();
}

Result<std::string> compress(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(ErrorKind::decode, "cannot start gzip compression");
  }
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};
  try {
    std::string out(deflateBound(&stream, data.size()), '\0');
    std::size_t written = 0;
    int status = Z_OK;
    while (status == Z_OK) {  // zlib counts in uInt: long texts go in pieces
      std::size_t piece = std::min(data.size(), kMaxPiece);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      stream.avail_in = static_cast<uInt>(piece);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream.avail_out = static_cast<uInt>(std::min(out.size() - written, kMaxPiece));
      status = deflate(&stream, piece == data.size() ? Z_FINISH : Z_NO_FLUSH);
      data.remove_prefix(piece - stream.avail_in);
      written = reinterpret_cast<char*>(stream.next_out) - out.data();
    }
    if (status != Z_STREAM_END)
      return Error(ErrorKind::decode, std::string("gzip compression failed: ") + zError(status));
    out.resize(written);
    return out;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory compressing gzip data");
  }
}

}  // namespace gzip
