#include "tools/device_login/check/run_check.h"

#include <chrono>
#include <string>

namespace check {

namespace {

// The order of running: M6 judges the replies of M3 to M5 and S1 to S6.
bool runsAfterOthers(const Scenario& scenario) {
  return scenario.id == "M6" || scenario.id == "I1";
}

std::string secondsText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

ScenarioResult runOne(CheckSession& session, const Scenario& scenario) {
  ScenarioResult result{std::string(scenario.id), std::string(scenario.title), Verdict::info, "",
                        std::chrono::milliseconds(0)};
  auto started = std::chrono::steady_clock::now();
  std::optional<Deadline> deadline = session.startScenario();
  if (!deadline && !scenario.sendsRequests) deadline.emplace(std::chrono::milliseconds(1));
  Outcome outcome = deadline ? scenario.run(session, *deadline)
                             : Outcome::broken("not run: the check's limit of " +
                                               secondsText(session.limits().whole) + " was spent");
  if (!deadline && scenario.level == Level::info) outcome.kind = Outcome::Kind::info;
  result.verdict = verdictFor(scenario.level, outcome.kind);
  result.evidence = std::move(outcome.evidence);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return result;
}

}  // namespace

std::vector<ScenarioResult> runCheck(CheckSession& session, const ProgressFunction& progress) {
  const std::vector<Scenario>& scenarios = allScenarios();
  std::vector<ScenarioResult> results(scenarios.size());
  int done = 0;
  int total = static_cast<int>(scenarios.size());
  for (bool late : {false, true}) {
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      if (runsAfterOthers(scenarios[i]) != late) continue;
      if (progress) progress(scenarios[i], done, total);
      results[i] = runOne(session, scenarios[i]);
      ++done;
    }
  }
  return results;
}

}  // namespace check
