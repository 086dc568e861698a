// The check's results as a table for people, then the summary line:
//
//   check of http://127.0.0.1:8080/v1/auth/login/device
//
//   id  title                    result  evidence
//   M1  valid login              PASS    HTTP 200, code=200 message="ok", token of 32 ...
//   ...
//
//   12 passed, 0 failed, 0 warnings
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/device_login/check/verdict.h"

namespace check {

std::string tableReport(std::string_view url, const std::vector<ScenarioResult>& results);

}  // namespace check
