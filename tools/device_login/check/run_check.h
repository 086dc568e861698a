// Runs every scenario against one server and gives their results in the order of the table.
#pragma once

#include <functional>
#include <vector>

#include "tools/device_login/check/check_session.h"
#include "tools/device_login/check/scenario.h"
#include "tools/device_login/check/verdict.h"

namespace check {

// Told before each scenario starts: the scenario, how many ran before it, and how many there
// are in all.
using ProgressFunction = std::function<void(const Scenario& scenario, int done, int total)>;

// Runs the scenarios in the order that lets each see what it judges: those that send requests
// first, then the readability of the refusals they got (M6), then the latency (I1). A scenario
// that cannot start because the check's own limit has passed is reported as broken (FAIL, WARN
// or INFO by its level) with the evidence "not run: the check's limit of 55s was spent".
std::vector<ScenarioResult> runCheck(CheckSession& session, const ProgressFunction& progress);

}  // namespace check
