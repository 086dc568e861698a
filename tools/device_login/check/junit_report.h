// The check's results as a JUnit XML document, for CI systems that collect test reports:
// one testsuite, one testcase per scenario named "<id> <title>", and a failure element for
// each scenario that fails the check (FAIL, and WARN under --strict) with the evidence as its
// message, and a skipped element for each SKIP. Every testcase carries its result and evidence as
// system-out, so that passes and warnings keep their evidence too.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuite name="device_login check" tests="13" failures="1" errors="0" skipped="0"
//              time="0.051">
//     <properties><property name="url" value="http://..."/></properties>
//     <testcase classname="device_login.check" name="M3 wrong secret" time="0.002">
//       <failure message="HTTP 200, code=200 ..." type="FAIL">HTTP 200, code=200 ...</failure>
//       <system-out>FAIL HTTP 200, code=200 ...</system-out>
//     </testcase>
//     ...
//   </testsuite>
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tools/device_login/check/verdict.h"

namespace check {

std::string junitReport(std::string_view url, const std::vector<ScenarioResult>& results,
                        bool strict);

// The document of a check that could not run (exit status 2), so that a CI job finds a report
// that says so rather than none: one testcase "could not run" with an error element (JUnit's
// mark for a test that could not be carried out, as opposed to a failure) whose message is
// `why`, "could not run: <the line on standard error>".
//
//   <testsuite name="device_login check" tests="1" failures="0" errors="1" skipped="0"
//              time="0.004">
//     <properties><property name="url" value="http://..."/></properties>
//     <testcase classname="device_login.check" name="could not run" time="0.004">
//       <error message="could not run: ..." type="could not run">could not run: ...</error>
//     </testcase>
//   </testsuite>
std::string junitCouldNotRun(std::string_view url, std::string_view why,
                             std::chrono::milliseconds elapsed);

}  // namespace check
