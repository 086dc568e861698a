// When requests reached the stand-in server, read back from its access log: each line starts
// with the time it was answered ("2026-12-18T03:59:57.942Z 127.0.0.1:40000 POST ..."), so the
// lines of requests sent together fall in one burst, and a gap between bursts shows how the
// client spaced them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace arrivals {

// The sizes of the bursts in the log at `path`, in order: lines less than `gapSeconds` after
// the line before are in its burst.
inline std::vector<std::size_t> burstSizes(const std::string& path, double gapSeconds) {
  std::ifstream file(path);
  std::vector<std::size_t> bursts;
  double last = -1;
  for (std::string line; std::getline(file, line);) {
    if (line.size() < 24 || line[10] != 'T' || line[23] != 'Z') continue;
    double at = std::atof(line.c_str() + 11) * 3600 + std::atof(line.c_str() + 14) * 60 +
                std::atof(line.c_str() + 17);
    if (last < 0 || at - last >= gapSeconds) bursts.push_back(0);
    ++bursts.back();
    last = at;
  }
  return bursts;
}

}  // namespace arrivals
