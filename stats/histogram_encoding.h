// The binary form in which HdrHistogram implementations exchange histograms: the "V2"
// encoding (a 40-byte header and the counts as ZigZag LEB128 words, runs of empty counts
// written as one negative word), compressed with zlib behind an 8-byte header. All numbers
// are big-endian.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "stats/histogram.h"

namespace stats {

// The compressed V2 encoding of `histogram`. Cannot fail but for memory (std::bad_alloc).
std::string encodeCompressed(const Histogram& histogram);

// Decodes a compressed V2 encoding (any valid parameters: lowest, highest, digits) and
// adds each of its counts to `into`, at the value that count stands for. `into` is left
// unchanged when the encoding is refused. Errors (ErrorKind::decode):
//   "histogram encoding cut short"
//   "unknown histogram encoding cookie 0x1c849301"          (older or foreign encodings)
//   "histogram parameters out of range"
//   "corrupt compressed histogram: <zlib's reason>"
//   "histogram counts beyond its range"
//   "histogram encoding longer than declared"
Error addEncoded(std::string_view bytes, Histogram& into);

}  // namespace stats
