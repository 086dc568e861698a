// What a test reads back from the interval logs of device_login load (--hdr-log): the
// requests that ended in each second of a run, from the outcome comment after each interval
// ("#[Outcomes at 3.000: ok=498 refused=2]").
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace load_log {

inline std::string readText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Requests ended in each second of the logs' runs, summed over the logs (which share a start,
// as the segments of one run do).
inline std::map<int, long> countsPerSecond(const std::vector<std::string>& logs) {
  std::map<int, long> counts;
  for (const std::string& path : logs) {
    std::string text = readText(path);
    for (std::size_t at = text.find("#[Outcomes at "); at != std::string::npos;
         at = text.find("#[Outcomes at ", at + 1)) {
      int second = std::atoi(text.c_str() + at + 14);
      std::size_t end = text.find(']', at);
      std::string counted = text.substr(at, end - at);
      for (std::size_t eq = counted.find('='); eq != std::string::npos;
           eq = counted.find('=', eq + 1)) {
        if (counted.rfind(':', eq) > counted.rfind(' ', eq)) continue;  // "refused:401=2"
        counts[second] += std::atol(counted.c_str() + eq + 1);
      }
    }
  }
  return counts;
}

}  // namespace load_log
