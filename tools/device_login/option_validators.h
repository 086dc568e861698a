// Validators (CLI11 checks) of numeric option values whose failures read as people write ranges:
// "--rate: must be > 0, got '0'", "--threads: must be 1 to 256, got '300'".
#pragma once

#include <cstdint>

namespace CLI {
class Validator;
}

namespace device_login {

// A finite number above zero (and below 1e15, so that nothing overflows when it is scaled).
CLI::Validator aboveZero();

// A number above zero and at most `most`: "--batch-window: must be > 0 and at most 1, got '2'".
CLI::Validator aboveZeroUpTo(double most);

// A whole number from `low` to `high`.
CLI::Validator between(std::int64_t low, std::int64_t high);

// A size in bytes, as curl's --max-filesize takes it: a whole number, optionally followed by
// K, M or G (either case; 1K = 1024), from 1 byte to 1G. The option then holds the number of
// bytes: "64K" becomes "65536". "--max-body: must be a size such as 1048576, 512K or 1M (at
// most 1G), got '1.5M'".
CLI::Validator byteSize();

}  // namespace device_login
