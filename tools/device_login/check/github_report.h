// The check's findings as GitHub Actions workflow commands, one line each, so that a CI run
// shows them as annotations: "::error title=M3 wrong secret::<evidence>" for each FAIL and
// "::warning title=S1 replay::<evidence>" for each WARN; passes, skips and information give
// none. The runner reads "%", CR and LF in a command's data, and also ":" and "," in a
// property, as its own syntax: they are written as %25, %0D, %0A, %3A and %2C.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/device_login/check/verdict.h"

namespace check {

// `text` as a command's data: % as %25, CR as %0D, LF as %0A.
std::string escapeWorkflowData(std::string_view text);

// `text` as a command's property value: as data, and : as %3A, "," as %2C.
std::string escapeWorkflowProperty(std::string_view text);

std::string githubCommands(const std::vector<ScenarioResult>& results);

// The one command of a check that could not run (exit status 2):
// "::error title=device_login check::could not run: ...".
std::string githubCouldNotRun(std::string_view why);

}  // namespace check
