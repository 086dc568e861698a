// The results of the conformance check: one verdict per scenario, how they add up, and the exit
// status they give.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// PASS: the server keeps the rule. FAIL: it breaks a rule it must keep. WARN: it breaks a rule
// it should keep. INFO: a figure or a form that is neither right nor wrong. SKIP: not judged,
// because what the scenario needs (a working login) was missing; it neither passes nor fails.
enum class Verdict { pass, warn, fail, info, skip };

constexpr std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass:
      return "PASS";
    case Verdict::warn:
      return "WARN";
    case Verdict::fail:
      return "FAIL";
    case Verdict::info:
      return "INFO";
    case Verdict::skip:
      return "SKIP";
  }
  return "?";
}

// One request of a scenario and what came back.
struct SubCase {
  std::string label;     // "last block"; the scenario's id for its only request
  std::string expected;  // "a refusal", "status 405"; empty when a scenario compares answers
  bool asExpected = false;
  std::string evidence;  // the reply: status, code and message, Content-Type, body excerpt
};

struct ScenarioResult {
  std::string id;     // "M1"
  std::string title;  // "valid login"
  Verdict verdict = Verdict::info;
  std::string evidence;  // one line of printable text
  std::chrono::milliseconds elapsed{0};
  std::vector<SubCase> cases;  // every request sent, in order; empty for judging scenarios
};

struct Tally {
  int passed = 0;
  int failed = 0;
  int warnings = 0;
  int informational = 0;
  int skipped = 0;
};

Tally tally(const std::vector<ScenarioResult>& results);

// "12 passed, 0 failed, 0 warnings", and ", 11 skipped" when some were: the table's own counts
// (a warning stays a warning under --strict; only the exit status and the JUnit failures
// change).
std::string summaryLine(const Tally& counts);

// Whether a verdict fails the check: FAIL always, WARN under --strict.
bool failsCheck(Verdict verdict, bool strict);

// 0 when no result fails the check, 1 otherwise.
int exitStatus(const std::vector<ScenarioResult>& results, bool strict);

}  // namespace check
