// Checks of numeric option values whose failures read as people write ranges:
// "--rate: must be > 0, got '0'", "--threads: must be 1 to 256, got '300'".
#pragma once

#include <cstdint>

namespace CLI {
class Validator;
}

namespace device_login {

// A finite number above zero (and below 1e15, so that nothing overflows when it is scaled).
CLI::Validator aboveZero();

// A whole number from `low` to `high`.
CLI::Validator between(std::int64_t low, std::int64_t high);

}  // namespace device_login
