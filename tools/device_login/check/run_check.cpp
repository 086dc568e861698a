#include "tools/device_login/check/run_check.h"

#include <chrono>
#include <string>

namespace check {

namespace {

// The order of running: M6 judges the replies of M3 to M5, M7 and S1 to S6.
bool runsAfterOthers(const Scenario& scenario) {
  return scenario.id == "M6" || scenario.id == "I1";
}

std::string secondsText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

ScenarioResult runOne(CheckSession& session, const Scenario& scenario, std::string& unreachable) {
  ScenarioResult result{std::string(scenario.id),
                        std::string(scenario.title),
                        Verdict::info,
                        "",
                        std::chrono::milliseconds(0),
                        {}};
  auto started = std::chrono::steady_clock::now();
  std::optional<Deadline> deadline = session.startScenario();
  if (!deadline && !scenario.sendsRequests) deadline.emplace(std::chrono::milliseconds(1));
  Outcome outcome = deadline ? scenario.run(session, *deadline)
                             : Outcome::broken("not run: the check's limit of " +
                                               secondsText(session.limits().whole) + " was spent");
  if (!deadline && scenario.level == Level::info) outcome.kind = Outcome::Kind::info;
  result.verdict = verdictFor(scenario.level, outcome.kind);
  result.evidence = std::move(outcome.evidence);
  result.cases = std::move(outcome.cases);
  unreachable = std::move(outcome.unreachable);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return result;
}

}  // namespace

CheckRun runCheck(CheckSession& session, const Selection& selection,
                  const ProgressFunction& progress) {
  const std::vector<Scenario> scenarios = scenariosFor(session.target());
  CheckRun run;
  run.results.resize(scenarios.size());
  int done = 0;
  int total = static_cast<int>(scenarios.size());
  bool loginWorks = true;
  for (bool late : {false, true}) {
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      const Scenario& scenario = scenarios[i];
      if (runsAfterOthers(scenario) != late) continue;
      std::string leftOut = selection.leftOutBecause(scenario.id);
      if (leftOut.empty() && scenario.needsLogin && !loginWorks) {
        leftOut = "needs a working login (M1 failed)";
      }
      if (!leftOut.empty()) {
        run.results[i] =
            ScenarioResult{std::string(scenario.id), std::string(scenario.title),  Verdict::skip,
                           std::move(leftOut),       std::chrono::milliseconds(0), {}};
        ++done;
        continue;
      }
      if (progress) progress(scenario, done, total);
      std::string unreachable;
      run.results[i] = runOne(session, scenario, unreachable);
      ++done;
      if (!unreachable.empty()) return CheckRun{{}, std::move(unreachable)};
      if (scenario.id == "M1") loginWorks = run.results[i].verdict == Verdict::pass;
    }
  }
  return run;
}

}  // namespace check
