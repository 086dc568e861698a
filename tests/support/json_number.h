// The number after the first "key": in a JSON text (a summary printed with --json), for
// tests that read one figure without walking the object.
#pragma once

#include <cstdlib>
#include <string>

namespace json_number {

// The number after the first `"key":` in `json`, or -1 when there is none.
inline double jsonNumber(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace json_number
