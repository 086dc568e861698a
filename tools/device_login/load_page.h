// The report of a load run as one self-contained HTML page: the summary, latency by
// percentile (the percentile axis logarithmic: 90 %, 99 %, 99.9 %, ... equally spaced),
// requests per second over the run, and the count of each outcome. The plots are inline
// SVG drawn here; the page loads nothing, runs no script and needs no network.
#pragma once

#include <string>
#include <vector>

#include "tools/device_login/load_record.h"
#include "tools/device_login/load_threshold.h"

namespace device_login {

// `title` names the run (the command line, for instance); it is shown escaped. The
// thresholds' verdicts, when there are any, get a table of their own; `note` (such as
// "interrupted after 2.5 s"), when not empty, a line under the title.
std::string loadPage(const LoadRecord& record, const std::string& title,
                     const std::vector<ThresholdVerdict>& verdicts = {},
                     const std::string& note = "");

}  // namespace device_login
