// The report of a load run as one self-contained HTML page: the summary, latency by
// percentile (the percentile axis logarithmic: 90 %, 99 %, 99.9 %, ... equally spaced),
// requests per second over the run, and the count of each outcome. The plots are inline
// SVG drawn here; the page loads nothing, runs no script and needs no network.
#pragma once

#include <string>

#include "tools/device_login/load_record.h"

namespace device_login {

// `title` names the run (the command line, for instance); it is shown escaped.
std::string loadPage(const LoadRecord& record, const std::string& title);

}  // namespace device_login
