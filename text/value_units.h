// The one way options and thresholds write durations, rates and sizes. No blanks anywhere;
// a number is digits with an optional fraction and exponent (12, 0.5, 1e3), after an
// optional sign for durations and rates.
//
//   duration  a number followed by a unit, or several from the largest unit down:
//             h, m, s, ms, us (or µs); 500ms, 5s, 1m30s, 1.5h. A bare number is seconds
//             (90); a number after a unit needs its own (1m30 does not read).
//   rate      a number of requests per s, m or h: 500/s, 30000/m, 100/h. A bare number is
//             per second.
//   size      a whole number of bytes, optionally followed by B, K, KB, KiB, M, MB, MiB, G,
//             GB, GiB, T, TB or TiB in any case. Every multiple is a power of 1024: K, KB and
//             KiB all mean 1024 bytes, as body limits are counted.
//
// Reading is pure. A text that is not of its form is an error (kind usage) whose message is
// exactly "expected a duration such as 30s, 1m30s or 500ms, got '5x'" (or the rate's or
// size's); callers put the option's name before it. A value too large for its type reads as
// infinity (a size as the largest std::uint64_t), so that callers refuse it with their own
// range, as they refuse a negative or zero value.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace value_units {

// Seconds.
Result<double> parseDuration(std::string_view text);

// Requests per second.
Result<double> parseRate(std::string_view text);

// Bytes.
Result<std::uint64_t> parseSize(std::string_view text);

}  // namespace value_units
