// The process's limit on open files (RLIMIT_NOFILE), which every socket counts against.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace open_file_limit {

// Makes room for `needed` open files: a soft limit below it is raised, as far as the hard
// limit allows (as an unprivileged process may). Returns the soft limit in force afterwards,
// which is below `needed` when the hard limit is. Errors: the limit cannot be read (kind io).
Result<std::uint64_t> raiseTo(std::uint64_t needed);

}  // namespace open_file_limit
