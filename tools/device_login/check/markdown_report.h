// The check's results as a Markdown job summary (GitHub's $GITHUB_STEP_SUMMARY, or any page
// that renders Markdown with tables):
//
//   ### device_login check of http://127.0.0.1:8080/v1/auth/login/device
//
//   | id | title | result | evidence |
//   | --- | --- | --- | --- |
//   | M1 | valid login | PASS | HTTP 200, code=200 message="ok", token of 20 characters |
//   ...
//
//   12 passed, 0 failed, 0 warnings
//
// Every text that came from the server or the command line shows as written: the characters
// that Markdown or HTML would read as syntax (\ ` * _ ~ [ ] < > & | #, and CR and LF, which would
// end a row) are written as HTML character references, which both GitHub's renderer and others read
// as the character itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/device_login/check/verdict.h"

namespace check {

// `text` fit for a table cell or a heading: the characters above as &#NN;.
std::string markdownText(std::string_view text);

std::string markdownReport(std::string_view url, const std::vector<ScenarioResult>& results);

// The summary of a check that could not run (exit status 2): the heading, then `why`
// ("could not run: ...") as one paragraph.
std::string markdownCouldNotRun(std::string_view url, std::string_view why);

}  // namespace check
