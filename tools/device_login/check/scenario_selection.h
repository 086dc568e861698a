// Which scenarios a check runs: every one, or those that --only names, less those that --skip
// names. A scenario left out is reported as SKIP with the option that left it out, so that
// every report still lists each scenario and says why one has no verdict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace check {

struct Selection {
  std::vector<std::string> only;  // empty: every scenario
  std::vector<std::string> skip;

  // Why the scenario `id` does not run: "left out by --skip", "left out: not named by
  // --only"; empty when it runs.
  std::string leftOutBecause(std::string_view id) const;
};

// The problem with the IDs that `option` ("--skip", "--only") was given, as one line:
// `--skip: no scenario "X9"; the scenarios are M1, M2, ..., I2`; empty when each names a
// scenario of the table (as printed: "T2", "M1").
std::string unknownScenarioIds(std::string_view option, const std::vector<std::string>& ids);

// "--skip and --only leave no scenario to run" when the selection leaves every scenario
// out (a check that checked nothing would pass); empty otherwise.
std::string nothingSelected(const Selection& selection);

}  // namespace check
