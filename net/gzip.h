// Streaming gzip decoding (RFC 1952) with zlib, straight into a caller's string.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace gzip {

// One gzip member holding `data`, compressed at zlib `level`. Errors: "out of memory
// compressing gzip data" or zlib's reason.
Result<std::string> compress(std::string_view data, int level = Z_DEFAULT_COMPRESSION);

// Owns one zlib inflate stream. Input may arrive in pieces of any size; decoded bytes are
// appended to the output string, which grows geometrically, so memory follows the decoded
// size and the work stays linear however large the expansion. Concatenated gzip members
// decode as one stream. After an error the decoder refuses further input; what was
// decoded before the error stays in the output.
class Decoder {
 public:
  Decoder() = default;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `input`, appending to `out`. Errors: "corrupt gzip data: <zlib's reason>",
  // "out of memory decoding gzip data" (std::bad_alloc does not escape; `out` then holds
  // every byte decoded before it). Once an error is returned, it is returned again.
  Error decode(std::string_view input, std::string& out);

  // Ends the input: fails with "gzip data cut short" unless the input so far ended at the
  // end of a member (or no input came at all).
  Error finish() const;

  // Caps the decoded size: once decoding would take the output string past `bytes`, decode
  // stops with "decoded data larger than <bytes> bytes" and outputLimitReached() is true.
  // The output then holds at most `bytes` + 1 bytes, so memory stays bounded whatever the
  // expansion of the input. 0 (the default): no cap.
  void limitOutput(std::size_t bytes) { limit_ = bytes; }
  bool outputLimitReached() const { return limitReached_; }

 private:
  // Starts the inflate stream on the first input.
  Error start();
  // Inflates one piece of input (at most 1 GiB, zlib's unit) to its end behind `out`.
  Error decodePiece(std::string_view piece, std::string& out);
  // One inflate call into a window of `want` bytes behind `out` (fewer when the output cap
  // is near); returns zlib's code and doubles `want` (up to a limit) when inflate filled the
  // window.
  int inflateIntoWindow(std::string& out, std::size_t& want);
  // Records and returns the failure for zlib's code `rc`.
  Error failWith(int rc);

  z_stream stream_{};
  bool initialised_ = false;
  bool inMember_ = false;  // input of an unfinished member has been seen
  std::size_t limit_ = 0;  // most output bytes; 0: no cap
  bool limitReached_ = false;
  Error failed_;
};

}  // namespace gzip
