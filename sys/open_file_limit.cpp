#include "sys/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "sys/errno_text.h"

namespace open_file_limit {

Result<std::uint64_t> raiseTo(std::uint64_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(ErrorKind::io, "cannot read the limit on open files: " + errnoText(errno));
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return limit.rlim_cur;
  rlim_t raised = limit.rlim_max == RLIM_INFINITY
                      ? static_cast<rlim_t>(needed)
                      : std::min(limit.rlim_max, static_cast<rlim_t>(needed));
  rlimit wanted{raised, limit.rlim_max};
  // A refusal (a hard limit lowered meanwhile) leaves the soft limit as it was.
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return static_cast<std::uint64_t>(raised);
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace open_file_limit
