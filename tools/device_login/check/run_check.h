// Runs every scenario against one server and gives their results in the order of the table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/device_login/check/check_session.h"
#include "tools/device_login/check/scenario.h"
#include "tools/device_login/check/scenario_selection.h"
#include "tools/device_login/check/verdict.h"

namespace check {

// Told before each scenario starts: the scenario, how many ran before it, and how many there
// are in all.
using ProgressFunction = std::function<void(const Scenario& scenario, int done, int total)>;

struct CheckRun {
  std::vector<ScenarioResult> results;  // empty when the server could not be reached
  std::string unreachable;              // then: why, in one line
};

// Runs the scenarios in the order that lets each see what it judges: M1 first, those that send
// requests, then the readability of the refusals they got (M6), then the latency (I1).
// When M1 could not reach the server at all (no connection could be made), nothing else runs
// and the run says why. When M1
// got no token, every scenario that needs one is SKIP with the evidence "needs a working
// login (M1 failed)": a refusal of a server that refuses the correct request too proves no
// rule. A scenario that cannot start because the check's own limit has passed is reported as
// broken (FAIL, WARN or INFO by its level) with the evidence "not run: the check's limit of
// 55s was spent". A scenario that `selection` leaves out does not run and is SKIP with the
// reason as its evidence ("left out by --skip").
CheckRun runCheck(CheckSession& session, const Selection& selection,
                  const ProgressFunction& progress);

}  // namespace check
