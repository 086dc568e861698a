// Validators (CLI11 checks and transforms) of option values, whose failures read as people
// write ranges: "--rate: must be > 0, got '0'", "--threads: must be 1 to 256, got '300'".
// Durations, rates and sizes are read by text/value_units.h, the same for every option:
// "--duration: expected a duration such as 30s, 1m30s or 500ms, got '5x'".
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class Validator;
}

namespace device_login {

// A duration (500ms, 1m30s, 90) of more than 0 and at most `most` seconds; the option then
// holds seconds: "1m30s" becomes "90". One out of range: "must be <range>, got '0'".
CLI::Validator positiveDuration(double most, const std::string& range);

// A rate (500/s, 30000/m, 100) of more than 0 and at most `most` per second; the option then
// holds requests per second: "30000/m" becomes "500".
CLI::Validator positiveRate(double most, const std::string& range);

// A whole number from `low` to `high`.
CLI::Validator between(std::int64_t low, std::int64_t high);

// A size (1048576, 512K, 10MB; K, KB and KiB all 1024) from 1 byte to 1G. The option then
// holds the number of bytes: "64K" becomes "65536". One out of range: "--max-body: must be a
// size such as 1048576, 512K or 1M (at most 1G), got '0'".
CLI::Validator byteSize();

}  // namespace device_login
