#include "sys/console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <vector>

namespace console {

void print(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) {
      pending.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }
  std::size_t first = 0;
  while (first < pending.size()) {
    int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
    ssize_t written = ::writev(STDOUT_FILENO, &pending[first], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // closed pipe, full disk, ...: the report goes on without this print
    }
    auto left = static_cast<std::size_t>(written);
    while (first < pending.size() && left >= pending[first].iov_len) {
      left -= pending[first].iov_len;
      ++first;
    }
    if (first < pending.size()) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
      pending[first].iov_len -= left;
    }
  }
}

}  // namespace console
