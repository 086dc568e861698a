// The check's results as one JSON object (one line, then a line feed):
//   {"url":"http://127.0.0.1:8080/v1/auth/login/device","strict":false,
//    "results":[{"id":"M1","title":"valid login","result":"PASS","evidence":"...",
//                "milliseconds":4,
//                "cases":[{"label":"M1","expected":"an accepted login","as_expected":true,
//                          "evidence":"HTTP 200, ...; Content-Type ..., body \"...\""}]},...],
//    "passed":12,"failed":0,"warnings":0,"skipped":0,"exit_status":0}
// "cases" lists every request the scenario sent, each with its reply; "expected" is empty
// where the scenario compares answers instead (M7).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/device_login/check/verdict.h"

namespace check {

std::string jsonReport(std::string_view url, const std::vector<ScenarioResult>& results,
                       bool strict);

// The object of a check that could not run (exit status 2): no results, and `why`
// ("could not run: ...") as "error":
//   {"url":"...","strict":false,"error":"could not run: ...","results":[],"passed":0,
//    "failed":0,"warnings":0,"skipped":0,"exit_status":2}
std::string jsonCouldNotRun(std::string_view url, std::string_view why, bool strict);

}  // namespace check
